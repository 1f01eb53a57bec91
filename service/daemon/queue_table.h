// The job queue as a table for a person: `quillory-service --list`.
#pragma once

#include <string>
#include <vector>

#include "service/daemon/queue_listing.h"

// One line per job under a header line (ID, STATE, NAME, FILES, BYTES, URL, DESTINATION,
// LAST ERROR), and one more line under it for each further file of a job, with that file's
// URL and destination. Columns are lined up by display width (text_table.h). No jobs give
// the line "No jobs in STORE_PATH.".
std::string FormatQueueTable(const std::string& store_path, const std::vector<ListedJob>& jobs);
