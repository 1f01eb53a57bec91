// A job as JSON, with the field names that every JSON output of the client programs uses.
#pragma once

#include <string>
#include <vector>

#include "client/job_rows.h"

// The fields of `row` without the braces around them, so that a fuller form can add its own:
//   "id":"{GUID}","name":TEXT,"state":"Transferring","files_done":N,"files_total":N,
//   "bytes_done":N,"bytes_total":N|null,"priority":"normal","files":[FILE,...],
//   "error":ERROR|null
// FILE {"url":TEXT,"destination":TEXT,"bytes_done":N,"bytes_total":N|null,"completed":B}
// ERROR {"code":"0x80190194","context":TEXT,"description":TEXT,"protocol":TEXT,"url":TEXT}
// where "context" is the context's description.
// `file_extras`, when given, holds more fields for each file, in the files' order.
std::string JobRowFields(const JobRow& row, const std::vector<std::string>& file_extras = {});
