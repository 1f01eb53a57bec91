#include "client/job_json.h"

#include <cstdio>

#include "client/job_id_text.h"
#include "client/json_text.h"

namespace {

std::string ErrorJson(const std::optional<ErrorRow>& error) {
  if (!error) return "null";
  char code[16];
  std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(error->code));
  return "{\"code\":" + JsonString(code) +
         ",\"context\":" + JsonString(error->context_description) +
         ",\"description\":" + JsonString(error->description) +
         ",\"protocol\":" + JsonString(error->protocol) + ",\"url\":" + JsonString(error->url) +
         "}";
}

std::string FileRowFields(const FileRow& row) {
  return "\"url\":" + JsonString(row.url) + ",\"destination\":" + JsonString(row.destination) +
         ",\"bytes_done\":" + std::to_string(row.bytes_done) +
         ",\"bytes_total\":" + JsonSize(row.bytes_total) +
         ",\"completed\":" + (row.completed ? "true" : "false");
}

}  // namespace

std::string JobRowFields(const JobRow& row, const std::vector<std::string>& file_extras) {
  std::string files;
  for (std::size_t i = 0; i < row.files.size(); ++i) {
    if (!files.empty()) files += ',';
    files += "{" + FileRowFields(row.files[i]);
    if (i < file_extras.size() && !file_extras[i].empty()) files += "," + file_extras[i];
    files += "}";
  }
  return "\"id\":" + JsonString(RegistryJobId(row.id)) + ",\"name\":" + JsonString(row.name) +
         ",\"state\":" + JsonString(JobStateText(row.state)) +
         ",\"files_done\":" + std::to_string(row.files_done) +
         ",\"files_total\":" + std::to_string(row.files_total) +
         ",\"bytes_done\":" + std::to_string(row.bytes_done) +
         ",\"bytes_total\":" + JsonSize(row.bytes_total) +
         ",\"priority\":" + JsonString(PriorityText(row.priority)) + ",\"files\":[" + files +
         "],\"error\":" + ErrorJson(row.error);
}
