// The user's jobs as a listing, read through the service's interfaces: the table of
// job_table.h fitted to a width, or JSON, as both `quillory-jobs list` and
// `quillory-service --list` write it.
#pragma once

#include <cstddef>
#include <cstdio>

#include "bits/handles.h"
#include "platform/com/hresult.h"
#include "platform/win32/types.h"

struct ListingOptions {
  bool json = false;
  bool wide = false;         // the table with full ids and texts
  DWORD enum_flags = 0;      // EnumJobs' flags
  std::size_t columns = 80;  // the table's width
};

// Writes every job EnumJobs gives. JSON is one object on one line,
//   {"format":1,"jobs":[{JOB},...]}
// with the fields of job_json.h, each job written as the enumerator hands it out and let go
// before the next; the table keeps the cells of the jobs it is fitted to (job_table.h).
// "No jobs." for an empty table. Returns EnumJobs' or Next's failure (the JSON is closed
// all the same), else S_OK; *written is false when `out` could not be written.
HRESULT WriteJobListing(const BITS::CManager& manager, const ListingOptions& options,
                        std::FILE* out, bool* written);

// COLUMNS when it is a number, else the columns of the terminal on `descriptor`, else 80.
std::size_t TerminalColumns(int descriptor);
