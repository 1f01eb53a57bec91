/*
 * Reads jobs, their files and their errors through the service's COM interfaces into plain rows of
 * UTF-8 text and numbers. ForEachJob drives the enumerator and hands each job to a visitor, which
 * can call ReadJobRow to fill a row; that in turn calls ReadFiles and, for a job in an error
 * state, ReadErrorRow. URLs pass through WithoutLogin on the way into a row.
 */
#include "client/job_rows.h"

#include <algorithm>

#include "bits/interface_handle.h"
#include "bits/job_state_names.h"
#include "bits/text_result.h"
#include "client/unicode_text.h"

namespace {

std::optional<UINT64> KnownSize(UINT64 bytes) {
  // The marker for an unknown size is itself a UINT64, so left in place it would be shown as a
  // huge byte count.
  if (bytes == BG_SIZE_UNKNOWN) return std::nullopt;
  return bytes;
}

// A URL without its user name and password. The service never hands one out with them, but
// a store written by other hands could hold one, and a listing must not show it.
std::string WithoutLogin(std::string url) {
  const std::size_t colon = url.find(':');
  if (colon == std::string::npos) return url;
  std::size_t authority = colon + 1;
  while (authority < url.size() && url[authority] == '/') ++authority;
  // The search stops at the end of the authority, so an '@' in a path or query is not taken for a
  // login's.
  const std::size_t end = std::min(url.find_first_of("/?#", authority), url.size());
  const std::size_t at = url.rfind('@', end == 0 ? 0 : end - 1);
  if (at == std::string::npos || at < authority) return url;
  return url.erase(authority, at + 1 - authority);
}

template <typename Call>
std::string Text(Call&& call) {
  std::u16string text;
  BITS::ReceiveText(text, call);
  return Utf8(text);
}

FileRow ReadFileRow(const BITS::CFile& file) {
  FileRow row;
  row.url = WithoutLogin(Text([&](LPWSTR* text) { return file->GetRemoteName(text); }));
  row.destination = Text([&](LPWSTR* text) { return file->GetLocalName(text); });
  BG_FILE_PROGRESS progress{};
  // Without progress the row keeps its defaults: 0 bytes done, size unknown, not completed.
  if (SUCCEEDED(file->GetProgress(&progress))) {
    row.bytes_done = progress.BytesTransferred;
    row.bytes_total = KnownSize(progress.BytesTotal);
    row.completed = progress.Completed != FALSE;
  }
  return row;
}

void ReadFiles(const BITS::CJob& job, std::size_t files_wanted, JobRow* row) {
  if (files_wanted == 0) return;
  BITS::CHandle<IEnumBackgroundCopyFiles> files;
  if (FAILED(job->EnumFiles(files.Receive())) || !files) return;
  while (row->files.size() < files_wanted) {
    BITS::CFile file;
    ULONG fetched = 0;
    // S_FALSE marks the enumerator's end; a failure stops here too, and the files read before it
    // stay in the row.
    if (files->Next(1, file.Receive(), &fetched) != S_OK || fetched != 1 || !file) break;
    row->files.push_back(ReadFileRow(file));
  }
}

}  // namespace

ErrorRow ReadErrorRow(const BITS::CError& error) {
  ErrorRow row;
  error->GetError(&row.context, &row.code);
  std::u16string text;
  if (SUCCEEDED(error.GetErrorContextDescription(text))) row.context_description = Utf8(text);
  if (SUCCEEDED(error.GetErrorDescription(text))) row.description = Utf8(text);
  if (SUCCEEDED(error.GetProtocol(text))) row.protocol = Utf8(text);
  BITS::CFile file;
  if (SUCCEEDED(error->GetFile(file.Receive())) && file) {
    row.url = WithoutLogin(Text([&](LPWSTR* name) { return file->GetRemoteName(name); }));
  }
  return row;
}

HRESULT ReadJobRow(const BITS::CJob& job, std::size_t files_wanted, JobRow* row) {
  // On an early return the row may be partly filled, so a caller must not use it after a failure.
  if (HRESULT hr = job->GetId(&row->id); FAILED(hr)) return hr;
  if (HRESULT hr = job->GetState(&row->state); FAILED(hr)) return hr;
  BG_JOB_PROGRESS progress{};
  if (HRESULT hr = job->GetProgress(&progress); FAILED(hr)) return hr;
  row->files_done = progress.FilesTransferred;
  row->files_total = progress.FilesTotal;
  row->bytes_done = progress.BytesTransferred;
  row->bytes_total = KnownSize(progress.BytesTotal);
  std::u16string name;
  if (SUCCEEDED(job.GetDisplayName(name))) row->name = Utf8(name);
  job->GetPriority(&row->priority);
  ReadFiles(job, files_wanted, row);
  if (row->state == BG_JOB_STATE_ERROR || row->state == BG_JOB_STATE_TRANSIENT_ERROR) {
    BITS::CError error;
    if (SUCCEEDED(job->GetError(error.Receive())) && error) row->error = ReadErrorRow(error);
  }
  return S_OK;
}

HRESULT ForEachJob(const BITS::CManager& manager, DWORD flags,
                   const std::function<void(const BITS::CJob&)>& visit) {
  BITS::CHandle<IEnumBackgroundCopyJobs> jobs;
  if (HRESULT hr = manager->EnumJobs(flags, jobs.Receive()); FAILED(hr)) return hr;
  // Success without an enumerator is turned into a failure, so that it can't pass for an empty
  // list.
  if (!jobs) return E_POINTER;
  for (;;) {
    BITS::CJob job;
    ULONG fetched = 0;
    const HRESULT hr = jobs->Next(1, job.Receive(), &fetched);
    if (FAILED(hr)) return hr;
    // Next gives S_FALSE once no job is left, which is the normal end and so becomes S_OK.
    if (hr != S_OK || fetched != 1 || !job) return S_OK;
    visit(job);
  }
}

std::string JobStateText(BG_JOB_STATE state) {
  if (const WCHAR* name = BITS::JobStateName(state)) return Utf8(name);
  return "Unknown state " + std::to_string(static_cast<int>(state));
}

std::string PriorityText(BG_JOB_PRIORITY priority) {
  switch (priority) {
    case BG_JOB_PRIORITY_FOREGROUND:
      return "foreground";
    case BG_JOB_PRIORITY_HIGH:
      return "high";
    case BG_JOB_PRIORITY_NORMAL:
      return "normal";
    case BG_JOB_PRIORITY_LOW:
      return "low";
  }
  // Reached by a value outside the four enumerators, which the switch lets through.
  return "unknown";
}
