/*
 * Builds the queue's JSON by joining strings from the inside out, files into jobs and jobs into
 * one document, with each text value passed through JsonString for quoting and escaping.
 */
#include "service/daemon/queue_json.h"

#include <cstdio>

#include "client/json_text.h"

namespace {

std::string JsonFile(const ListedFile& file) {
  // The refusal decides, not an empty URL: a refused URL becomes a bare null, without quotes.
  return "{\"url\":" + (file.url_refusal.empty() ? JsonString(file.url) : "null") +
         ",\"destination\":" + JsonString(file.destination) +
         ",\"bytes_done\":" + std::to_string(file.bytes_done) +
         ",\"bytes_total\":" + JsonSize(file.bytes_total) + "}";
}

std::string JsonError(const std::optional<ListedError>& error) {
  if (!error) return "null";
  char code[16];
  // The cast prints a negative HRESULT as its bit pattern: -2147467259 becomes 0x80004005. That
  // takes 10 characters and a terminator, within the 16.
  std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(error->code));
  return "{\"code\":" + JsonString(code) + ",\"context\":" + JsonString(error->context) +
         ",\"description\":" + JsonString(error->description) + "}";
}

std::string JsonJob(const ListedJob& job) {
  std::string files;
  for (const ListedFile& file : job.files) {
    // Works as a "not the first" test because JsonFile never returns an empty string.
    if (!files.empty()) files += ',';
    files += JsonFile(file);
  }
  return "{\"id\":" + JsonString(JobIdText(job.id)) + ",\"name\":" + JsonString(job.name) +
         ",\"state\":" + JsonString(JobStateText(job.state)) +
         ",\"files_done\":" + std::to_string(job.files_done) +
         ",\"files_total\":" + std::to_string(job.files_total) +
         ",\"bytes_done\":" + std::to_string(job.bytes_done) +
         ",\"bytes_total\":" + JsonSize(job.bytes_total) + ",\"files\":[" + files +
         "],\"error\":" + JsonError(job.error) + "}";
}

}  // namespace

std::string FormatQueueJson(const std::string& store_path, const std::vector<ListedJob>& jobs) {
  std::string listed;
  for (const ListedJob& job : jobs) {
    if (!listed.empty()) listed += ',';
    listed += JsonJob(job);
  }
  return "{\"store\":" + JsonString(store_path) + ",\"jobs\":[" + listed + "]}\n";
}
