// BITS::CJobSnapshot: every property the wrapper layer reads from one job, gathered in a fixed
// order into copies the snapshot owns.
//
// Gathering: seventeen steps, offered in three parts so that a caller can act between them
// (the listing writes the description after the first part and the display name after the
// second):
//   GatherThroughDescription()  steps 1 to 12: the extension interfaces, the notify command
//                               line, the text of the Job5 request's result, the client
//                               certificate, the custom headers, the helper-token SID and the
//                               description;
//   GatherDisplayName()         step 13;
//   GatherRest()                steps 14 to 17: the identifier, the file list, the owner and
//                               the proxy settings.
// REQUIRES: the three are called once each, in this order. Every step runs whatever the
// earlier ones gave; no failure is reported or stops the gathering. A step that fails leaves
// its fields as they were at creation, and so does a step whose interface the job did not
// give (an empty handle): nothing is called on an empty handle.
//
// Texts follow the text result rule of bits/text_result.h, each of two texts by itself. The
// client certificate: S_FALSE means the job has none, like a failure (nothing copied, nothing
// freed); another success appends the 20 bytes of the hash, copies the store and subject
// names and frees the three blocks. The store location and the proxy usage are written by
// their calls directly, whatever the result; before that they hold 0.
//
// Fields are public for reading and are written only by the gathering. They are declared in
// the order the steps fill them and are therefore destroyed in the reverse order, each owning
// handle releasing its reference once, empty ones skipped, the file list releasing its entries
// from the first to the last. The job and the manager are
// borrowed for the snapshot's life and never released by it; the job's handle must not be
// empty.
//
// Allocation failure while copying a text, the hash or growing the file list: the text and
// hash copies propagate std::bad_alloc (the service's blocks are freed all the same); a file
// list that cannot be grown stays without entries.
//
// Threads: made, gathered and destroyed on one thread; no lock.
#pragma once

#include <string>
#include <vector>

#include "bits/handles.h"
#include "bits/interface_handle.h"
#include "platform/bits.h"
#include "platform/com/guid.h"
#include "platform/win32/types.h"

namespace BITS {

class CJobSnapshot {
 public:
  // Calls nothing.
  CJobSnapshot(const CJob& job, const CManager& manager);
  CJobSnapshot(const CJobSnapshot&) = delete;
  CJobSnapshot& operator=(const CJobSnapshot&) = delete;

  void GatherThroughDescription();
  void GatherDisplayName();
  void GatherRest();

  // The fields, in the order the steps fill them.
  CHandle<IBackgroundCopyJob2> m_job2;
  std::u16string m_notifyProgram;
  std::u16string m_notifyParameters;
  CHandle<IBackgroundCopyJob3> m_job3;
  CHandle<IBackgroundCopyJob4> m_job4;
  CHandle<IBackgroundCopyJob5> m_job5;
  std::u16string m_errorDescription;
  CHandle<IBackgroundCopyJobHttpOptions> m_httpOptions;
  BG_CERT_STORE_LOCATION m_certStoreLocation = BG_CERT_STORE_LOCATION_CURRENT_USER;
  std::u16string m_certStoreName;
  std::vector<BYTE> m_certHash;
  std::u16string m_certSubjectName;
  std::u16string m_customHeaders;
  CHandle<IBitsTokenOptions> m_tokenOptions;
  std::u16string m_helperTokenSid;
  std::u16string m_description;
  std::u16string m_displayName;
  GUID m_id = {};
  CFileList m_files;
  std::u16string m_owner;
  BG_JOB_PROXY_USAGE m_proxyUsage = BG_JOB_PROXY_USAGE_PRECONFIG;
  std::u16string m_proxyList;
  std::u16string m_proxyBypassList;

 private:
  void ReadClientCertificate();
  void FillFiles();

  const CJob& job_;
  const CManager& manager_;
};

}  // namespace BITS
