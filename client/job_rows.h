// What the client programs show of a job, read through the service's interfaces only, so
// that a listing sees the jobs exactly as every other client does.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bits/handles.h"
#include "platform/bits.h"

struct FileRow {
  std::string url;          // GetRemoteName, without a user name or password
  std::string destination;  // GetLocalName
  UINT64 bytes_done = 0;
  std::optional<UINT64> bytes_total;  // empty while the size is unknown
  bool completed = false;
};

// The failure that holds the job in Error or Transient Error.
struct ErrorRow {
  HRESULT code = S_OK;
  BG_ERROR_CONTEXT context = BG_ERROR_CONTEXT_NONE;
  std::string context_description;  // the error object's texts
  std::string description;
  std::string protocol;
  std::string url;  // the remote name of the file it is about; empty when none
};

// Texts are UTF-8, converted from the service's UTF-16 (a lone surrogate as U+FFFD).
struct JobRow {
  GUID id = GUID_NULL;
  std::string name;
  BG_JOB_STATE state = BG_JOB_STATE_QUEUED;
  BG_JOB_PRIORITY priority = BG_JOB_PRIORITY_NORMAL;
  ULONG files_done = 0;
  ULONG files_total = 0;
  UINT64 bytes_done = 0;
  std::optional<UINT64> bytes_total;  // empty while the size of any file is unknown
  std::vector<FileRow> files;         // in the job's order
  std::optional<ErrorRow> error;      // empty unless the job is in an error state
};

// Reads `job` into `row`: its id, display name, state, priority, progress, files and error.
// `files_wanted` limits the files read (the table shows one); the count still comes from the
// progress. Fails with the first getter that fails of the id, the state and the progress; a
// failing text, file or error leaves that part empty, since a listing shows what it can.
HRESULT ReadJobRow(const BITS::CJob& job, std::size_t files_wanted, JobRow* row);

// The error object's texts and file, for `row.error`.
ErrorRow ReadErrorRow(const BITS::CError& error);

// Calls `visit` for each job that EnumJobs(`flags`) gives, one at a time in the
// enumerator's order, each job held only for its call. Fails with EnumJobs' or Next's
// failure; the jobs visited before it stay visited.
HRESULT ForEachJob(const BITS::CManager& manager, DWORD flags,
                   const std::function<void(const BITS::CJob&)>& visit);

// The state's name, "Transient Error"; "Unknown state N" for a value with none.
std::string JobStateText(BG_JOB_STATE state);

// "foreground", "high", "normal", "low"; "unknown" for another value.
std::string PriorityText(BG_JOB_PRIORITY priority);
