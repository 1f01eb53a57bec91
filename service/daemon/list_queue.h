// `quillory-service --list [--json]`, from start to end.
#pragma once

#include <cstdio>

// Writes the user's job queue (the store store_directory.h finds) to `out`, as a table or as
// JSON, or one line on `err` that says why it cannot: a store that is refused, damaged, not a
// job store or from a newer version. Creates and changes nothing. A process on the store's
// socket that does not answer is a warning on `err` (service_probe.h). Returns the exit
// status: 0, or 1 when the store cannot be read or `out` cannot be written.
int ListQueue(bool json, std::FILE* out, std::FILE* err);
