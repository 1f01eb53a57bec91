// The user's job queue as a person or a script looks at it: read from the store without
// changing it, whether or not the service runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/job_rows.h"
#include "platform/bits.h"
#include "service/text/job_id_text.h"

struct ListedFile {
  // Without any user name or password; empty when the stored URL no longer parses, for then
  // no part of it can be told safe to show (url_refusal says why).
  std::string url;
  std::string url_refusal;
  std::string destination;
  UINT64 bytes_done = 0;
  std::optional<UINT64> bytes_total;  // empty while the size is unknown
};

// The failure that last put the job into Error or Transient Error.
struct ListedError {
  HRESULT code = S_OK;
  std::string context;      // ErrorContextText
  std::string description;  // as the error object's GetErrorDescription gives it
};

// Every text is UTF-8, converted from the store's UTF-16 (a lone surrogate as U+FFFD).
struct ListedJob {
  GUID id = GUID_NULL;
  std::string name;
  BG_JOB_STATE state = BG_JOB_STATE_QUEUED;  // as the interfaces show it
  std::int64_t files_done = 0;
  std::int64_t files_total = 0;
  UINT64 bytes_done = 0;
  std::optional<UINT64> bytes_total;  // empty while the size of any file is unknown
  std::vector<ListedFile> files;      // in the job's order
  std::optional<ListedError> error;   // empty when the job never failed
};

// The jobs of the store at `store_path` that are not final (the ones a client's EnumJobs
// lists), oldest first, read in one consistent view without writing anything. No store there
// gives no jobs. Fails with the store's failure (store_errors.h, E_ACCESSDENIED); *jobs is
// then empty.
HRESULT ReadQueueListing(const std::string& store_path, std::vector<ListedJob>* jobs);
