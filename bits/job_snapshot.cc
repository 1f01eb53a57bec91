#include "bits/job_snapshot.h"

#include <cstddef>

#include "bits/text_result.h"
#include "platform/com/hresult.h"

namespace BITS {
namespace {

// A client certificate is named by its SHA-1 thumbprint.
constexpr std::size_t kCertificateHashSize = 20;

}  // namespace

CJobSnapshot::CJobSnapshot(const CJob& job, const CManager& manager)
    : job_(job), manager_(manager) {}

void CJobSnapshot::GatherThroughDescription() {
  job_->QueryInterface(IID_IBackgroundCopyJob2, m_job2.ReceiveUntyped());
  if (m_job2) {
    ReceiveTexts(m_notifyProgram, m_notifyParameters, [&](LPWSTR* program, LPWSTR* parameters) {
      return m_job2->GetNotifyCmdLine(program, parameters);
    });
  }
  job_->QueryInterface(IID_IBackgroundCopyJob3, m_job3.ReceiveUntyped());
  job_->QueryInterface(IID_IBackgroundCopyJob4, m_job4.ReceiveUntyped());
  // The result of this request, not any later one, is what the manager is asked to describe.
  HRESULT job5_result = job_->QueryInterface(IID_IBackgroundCopyJob5, m_job5.ReceiveUntyped());
  manager_.GetErrorDescription(job5_result, m_errorDescription);
  job_->QueryInterface(IID_IBackgroundCopyJobHttpOptions, m_httpOptions.ReceiveUntyped());
  if (m_httpOptions) {
    ReadClientCertificate();
    ReceiveText(m_customHeaders,
                [&](LPWSTR* headers) { return m_httpOptions->GetCustomHeaders(headers); });
  }
  job_->QueryInterface(IID_IBitsTokenOptions, m_tokenOptions.ReceiveUntyped());
  if (m_tokenOptions) {
    ReceiveText(m_helperTokenSid,
                [&](LPWSTR* sid) { return m_tokenOptions->GetHelperTokenSid(sid); });
  }
  ReceiveText(m_description, [&](LPWSTR* text) { return job_->GetDescription(text); });
}

void CJobSnapshot::GatherDisplayName() { job_.GetDisplayName(m_displayName); }

void CJobSnapshot::GatherRest() {
  // A call that fails without writing leaves the identifier all zero.
  m_id = {};
  job_->GetId(&m_id);
  FillFiles();
  ReceiveText(m_owner, [&](LPWSTR* owner) { return job_->GetOwner(owner); });
  ReceiveTexts(m_proxyList, m_proxyBypassList, [&](LPWSTR* list, LPWSTR* bypass_list) {
    return job_->GetProxySettings(&m_proxyUsage, list, bypass_list);
  });
}

void CJobSnapshot::ReadClientCertificate() {
  LPWSTR store_name = nullptr;
  BYTE* hash = nullptr;
  LPWSTR subject_name = nullptr;
  HRESULT result =
      m_httpOptions->GetClientCertificate(&m_certStoreLocation, &store_name, &hash, &subject_name);
  // S_FALSE is the service's way of saying the job has no certificate: it handed out nothing.
  if (FAILED(result) || result == S_FALSE) return;
  // Owned before any copy starts, so a copy that throws leaks none of the three blocks; freed in
  // the order store name, subject name, hash.
  TaskMemoryPointer<BYTE> hash_block(hash);
  TaskMemoryPointer<WCHAR> subject_block(subject_name);
  TaskMemoryPointer<WCHAR> store_block(store_name);
  // A success without a hash would otherwise be read through a null pointer.
  if (hash_block != nullptr) {
    m_certHash.insert(m_certHash.end(), hash_block.get(), hash_block.get() + kCertificateHashSize);
  }
  TakeText(store_block.release(), m_certStoreName);
  TakeText(subject_block.release(), m_certSubjectName);
}

void CJobSnapshot::FillFiles() {
  CHandle<IEnumBackgroundCopyFiles> enumerator;
  // An enumerator handed out with a failure is released by its handle all the same.
  if (FAILED(job_->EnumFiles(enumerator.Receive())) || !enumerator) return;
  // A list that cannot be grown to the reported count stays without entries, as the fill
  // leaves it; the gathering goes on either way.
  m_files.FillFrom(enumerator.get());
}

}  // namespace BITS
