#include "tool/listing_path.h"

#include <string>
#include <string_view>

#include "bits/file_snapshot.h"
#include "bits/job_snapshot.h"
#include "platform/crt/wide_stdio.h"
#include "tool/sample_job_name.h"

namespace {

// Exact: the length first, then every code unit in order; case, blanks and the locale play
// no part, so "BITS sample job" or a trailing blank is someone else's job.
bool IsSampleJob(const std::u16string& display_name) {
  return std::u16string_view(display_name) == std::u16string_view(kSampleJobName);
}

// One job's turn. Everything gathered for it is released when the turn ends; the job's own
// reference stays in the job list.
void ListJob(const BITS::CManager& manager, const BITS::CJob& job) {
  BITS::CJobSnapshot snapshot(job, manager);
  snapshot.GatherThroughDescription();
  wprintf(u"Description: %s\n", snapshot.m_description.c_str());
  snapshot.GatherDisplayName();
  wprintf(u"Display Name: %s\n", snapshot.m_displayName.c_str());
  snapshot.GatherRest();
  for (const BITS::CFile& file : snapshot.m_files) {
    // An entry that no Next filled has no file to read.
    if (!file) continue;
    // One file snapshot at a time: each is released before the next file is read.
    BITS::CFileSnapshot file_snapshot(file);
    file_snapshot.Gather();
  }
  if (IsSampleJob(snapshot.m_displayName)) {
    wprintf(u"Cancelling Job as its Display name is \"%s\"\n", kSampleJobName);
    // A failed cancel leaves the job for the next run to find; there is nothing else to do.
    job->Cancel();
  }
}

}  // namespace

void RunListingPath(const BITS::CManager& manager, const BITS::CJobList& jobs) {
  wprintf(u"Enumerating Jobs\n");
  for (const BITS::CJob& job : jobs) {
    // An entry that no Next filled: the service reported more jobs than it handed out.
    if (job) ListJob(manager, job);
  }
}
