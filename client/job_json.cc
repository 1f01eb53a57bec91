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

// Appended piece by piece: the listing writes one such object per job.
void AppendField(const char* name, std::string_view text, std::string* out) {
  *out += name;
  AppendJsonString(text, out);
}

void AppendNumber(const char* name, UINT64 value, std::string* out) {
  *out += name;
  *out += std::to_string(value);
}

void AppendFileRowFields(const FileRow& row, std::string* out) {
  AppendField("\"url\":", row.url, out);
  AppendField(",\"destination\":", row.destination, out);
  AppendNumber(",\"bytes_done\":", row.bytes_done, out);
  *out += ",\"bytes_total\":";
  *out += JsonSize(row.bytes_total);
  *out += row.completed ? ",\"completed\":true" : ",\"completed\":false";
}

}  // namespace

std::string JobRowFields(const JobRow& row, const std::vector<std::string>& file_extras) {
  std::string out;
  out.reserve(512);
  AppendField("\"id\":", RegistryJobId(row.id), &out);
  AppendField(",\"name\":", row.name, &out);
  AppendField(",\"state\":", JobStateText(row.state), &out);
  AppendNumber(",\"files_done\":", row.files_done, &out);
  AppendNumber(",\"files_total\":", row.files_total, &out);
  AppendNumber(",\"bytes_done\":", row.bytes_done, &out);
  out += ",\"bytes_total\":";
  out += JsonSize(row.bytes_total);
  AppendField(",\"priority\":", PriorityText(row.priority), &out);
  out += ",\"files\":[";
  for (std::size_t i = 0; i < row.files.size(); ++i) {
    if (i > 0) out += ',';
    out += '{';
    AppendFileRowFields(row.files[i], &out);
    if (i < file_extras.size() && !file_extras[i].empty()) {
      out += ',';
      out += file_extras[i];
    }
    out += '}';
  }
  out += "],\"error\":";
  out += ErrorJson(row.error);
  return out;
}
