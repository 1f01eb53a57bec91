// The job queue as JSON for scripts: `quillory-service --list --json`.
#pragma once

#include <string>
#include <vector>

#include "service/daemon/queue_listing.h"

// One JSON object on one line:
//   {"store":PATH,"jobs":[JOB,...]}
// each JOB
//   {"id":"{GUID}","name":TEXT,"state":"Transferring","files_done":N,"files_total":N,
//    "bytes_done":N,"bytes_total":N|null,"files":[FILE,...],"error":ERROR|null}
// each FILE {"url":TEXT|null,"destination":TEXT,"bytes_done":N,"bytes_total":N|null} and
// ERROR {"code":"0x80190194","context":TEXT,"description":TEXT}. Sizes are numbers, null
// while unknown; a URL is null when it is not shown (queue_listing.h). Strings are UTF-8
// with JSON's escapes.
std::string FormatQueueJson(const std::string& store_path, const std::vector<ListedJob>& jobs);
