// `quillory-service --list [--json]`: the listing of `quillory-jobs list`, through the
// service's interfaces as every client sees the queue (client/job_listing.h).
#pragma once

#include <cstdio>

// Writes the user's jobs to `out` as a table fitted to its terminal (COLUMNS, else 80
// columns), or as JSON, or one line on `err` that says why it cannot: a store that is
// refused, damaged, not a job store or from a newer version. Returns the exit status: 0, or
// 1 when the queue cannot be read or `out` cannot be written. A process on the store's
// socket that does not answer is a warning on `err` (service_probe.h).
int ListQueue(bool json, std::FILE* out, std::FILE* err);
