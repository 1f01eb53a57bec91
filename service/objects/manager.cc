#include "service/objects/manager.h"

#include <memory>
#include <string>
#include <utility>

#include "platform/bits.h"
#include "service/jobs/transfer_service.h"
#include "service/names/refusal_note.h"
#include "service/objects/copy_error.h"
#include "service/objects/job_enumerator.h"
#include "service/objects/job.h"
#include "service/objects/ref_count.h"
#include "service/store/job_record.h"
#include "service/store/store_errors.h"
#include "service/text/result_texts.h"
#include "service/text/store_result_text.h"
#include "service/text/wide_text.h"

namespace {

class Manager final : public RefCountedObject<IBackgroundCopyManager, IID_IBackgroundCopyManager> {
 public:
  // `service` is null when the user's store could not be opened: then the calls that need the
  // store give `failure`, and the description of that code says what failed and where.
  Manager(std::shared_ptr<TransferService> service, HRESULT failure, std::string failure_detail)
      : service_(std::move(service)),
        failure_(failure),
        failure_detail_(std::move(failure_detail)) {}

  HRESULT CreateJob(LPCWSTR display_name, BG_JOB_TYPE type, GUID* id,
                    IBackgroundCopyJob** job) override {
    if (id != nullptr) *id = GUID_NULL;
    if (job != nullptr) *job = nullptr;
    if (display_name == nullptr || id == nullptr || job == nullptr) return E_INVALIDARG;
    std::u16string name(display_name);
    if (name.size() > kMaxDisplayName) return E_INVALIDARG;
    if (type == BG_JOB_TYPE_UPLOAD || type == BG_JOB_TYPE_UPLOAD_REPLY) return E_NOTIMPL;
    if (type != BG_JOB_TYPE_DOWNLOAD) return E_INVALIDARG;
    if (!service_) return failure_;
    JobRecord record;
    if (HRESULT hr = service_->CreateJob(name, type, &record); FAILED(hr)) return hr;
    if (HRESULT hr = JobObjectFor(service_, record, job); FAILED(hr)) return hr;
    *id = record.id;
    return S_OK;
  }

  HRESULT GetJob(REFGUID id, IBackgroundCopyJob** job) override {
    if (job == nullptr) return E_INVALIDARG;
    *job = nullptr;
    if (!service_) return failure_;
    JobRecord record;
    if (HRESULT hr = service_->LoadJob(id, &record); FAILED(hr)) return hr;
    // Ended jobs are out of the queue; only objects already held still reach them.
    if (IsFinalState(record.state)) return BG_E_NOT_FOUND;
    return JobObjectFor(service_, record, job);
  }

  HRESULT EnumJobs(DWORD flags, IEnumBackgroundCopyJobs** enumerator) override {
    if (enumerator == nullptr) return E_INVALIDARG;
    *enumerator = nullptr;
    // One store per user: nobody may see the jobs of others.
    if ((flags & BG_JOB_ENUM_ALL_USERS) != 0) return E_ACCESSDENIED;
    if (flags != 0) return E_NOTIMPL;
    if (!service_) return failure_;
    return MakeJobEnumerator(service_, enumerator);
  }

  HRESULT GetErrorDescription(HRESULT code, DWORD language, LPWSTR* description) override {
    if (description == nullptr) return E_INVALIDARG;
    *description = nullptr;
    if (HRESULT hr = CheckDescriptionLanguage(language); FAILED(hr)) return hr;
    // A refusal of this thread's last AddFile or name change says which name and why.
    std::u16string text = TakeRefusalNote(code);
    if (text.empty()) text = DescriptionOf(code);
    return CopyToTaskMemory(text, description);
  }

 private:
  ~Manager() override = default;

  std::u16string DescriptionOf(HRESULT code) const {
    if (service_) return StoreResultText(code, service_->store().path());
    if (code == failure_) return ResultText(code) + u" " + Utf8ToUtf16(failure_detail_);
    return ResultText(code);
  }

  const std::shared_ptr<TransferService> service_;
  const HRESULT failure_;
  const std::string failure_detail_;  // UTF-8, names the store's file or folder
};

}  // namespace

HRESULT MakeManager(std::shared_ptr<TransferService> service, HRESULT failure,
                    std::string failure_detail, REFIID riid, void** object) {
  *object = nullptr;
  auto* manager = new Manager(std::move(service), failure, std::move(failure_detail));
  HRESULT hr = manager->QueryInterface(riid, object);
  manager->Release();
  return hr;
}
