#include "service/daemon/queue_listing.h"

#include <utility>

#include "bits/job_state_names.h"
#include "service/jobs/service_limits.h"
#include "service/names/remote_url.h"
#include "service/objects/copy_error.h"
#include "service/store/job_store.h"
#include "service/store/process_identity.h"
#include "service/store/sqlite_job_store.h"
#include "service/text/result_texts.h"
#include "service/text/wide_text.h"

namespace {

// BG_SIZE_UNKNOWN is the largest UINT64, so left as it is it would print as a huge size.
std::optional<UINT64> KnownSize(UINT64 bytes) {
  if (bytes == BG_SIZE_UNKNOWN) return std::nullopt;
  return bytes;
}

ListedFile ListFile(const FileRecord& record) {
  ListedFile file;
  // The store keeps URLs without their user part; parsed again all the same, so that a store
  // written by other hands cannot make the listing show a password.
  RemoteUrl url;
  // After a failure the URL stays empty and the refusal text tells the formatters not to show one.
  if (SUCCEEDED(ParseRemoteUrl(Utf16ToUtf8(record.remote_name), &url, &file.url_refusal))) {
    file.url = url.shown;
  }
  file.destination = Utf16ToUtf8(record.local_name);
  file.bytes_done = record.filled;
  file.bytes_total = KnownSize(record.bytes_total);
  return file;
}

HRESULT ListJob(JobStore* store, const JobRecord& record, ListedJob* job) {
  std::vector<FileRecord> files;
  if (HRESULT hr = store->LoadFiles(record.id, &files); FAILED(hr)) return hr;
  StoredProgress progress;
  if (HRESULT hr = store->LoadProgress(record.id, &progress); FAILED(hr)) return hr;
  job->id = record.id;
  job->name = Utf16ToUtf8(record.display_name);
  job->state = VisibleJobState(record);
  job->files_done = progress.files_transferred;
  job->files_total = progress.files;
  job->bytes_done = progress.bytes_filled;
  // A single file of unknown size leaves the job's total empty, which prints as null or "unknown".
  if (progress.files_of_unknown_size == 0) job->bytes_total = progress.bytes_total;
  for (const FileRecord& file : files) job->files.push_back(ListFile(file));
  // Only a failing code makes an error entry; a record whose code is S_OK leaves the field empty.
  if (FAILED(record.failure.code)) {
    job->error =
        ListedError{record.failure.code, Utf16ToUtf8(ErrorContextText(record.failure.context)),
                    Utf16ToUtf8(FailureDescription(record.failure))};
  }
  return S_OK;
}

}  // namespace

HRESULT ReadQueueListing(const std::string& store_path, std::vector<ListedJob>* jobs) {
  jobs->clear();
  HRESULT hr = ReadSqliteJobStore(store_path, [&](JobStore* store) {
    // Cleared here too, so that jobs would not be listed twice if the callback were run again.
    jobs->clear();
    // As many as a listing through the interfaces shows: a store filled past the limit by
    // other means is listed as far as its oldest jobs within it.
    std::vector<GUID> ids;
    if (HRESULT listed = store->LoadListedJobIds(ServiceLimits().jobs_per_user, &ids);
        FAILED(listed)) {
      return listed;
    }
    std::vector<JobRecord> records;
    if (HRESULT loaded = store->LoadJobs(ids, &records); FAILED(loaded)) return loaded;
    for (const JobRecord& record : records) {
      ListedJob job;
      if (HRESULT read = ListJob(store, record, &job); FAILED(read)) return read;
      jobs->push_back(std::move(job));
    }
    return S_OK;
  });
  // A failure at the third job, say, comes after two were added; they are dropped so that the
  // caller never gets part of a queue.
  if (FAILED(hr)) {
    jobs->clear();
    return hr;
  }
  return S_OK;
}

std::string JobStateText(BG_JOB_STATE state) {
  // A state without a name still gives a text: 42 would read "Unknown state 42".
  if (const WCHAR* name = BITS::JobStateName(state)) return Utf16ToUtf8(name);
  return "Unknown state " + std::to_string(static_cast<int>(state));
}
