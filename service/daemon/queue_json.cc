/*
 * Builds the listing's JSON by joining strings, from the innermost values outwards: files and
 * error into a job, jobs into the one top object. Text passes through JsonString, numbers go in
 * bare, and a missing value is written as null, so the keys of an object are the same for every
 * job.
 */
#include "service/daemon/queue_json.h"

#include <cstdio>

#include "service/text/wide_text.h"

namespace {

std::string JsonSize(const std::optional<UINT64>& size) {
  return size ? std::to_string(*size) : "null";
}

std::string JsonFile(const ListedFile& file) {
  // The refusal text decides between URL and null, not an empty URL.
  return "{\"url\":" + (file.url_refusal.empty() ? JsonString(file.url) : "null") +
         ",\"destination\":" + JsonString(file.destination) +
         ",\"bytes_done\":" + std::to_string(file.bytes_done) +
         ",\"bytes_total\":" + JsonSize(file.bytes_total) + "}";
}

std::string JsonError(const std::optional<ListedError>& error) {
  if (!error) return "null";
  char code[16];
  // The cast gives %X the unsigned type it expects; the ten characters and the NUL fit in the
  // buffer.
  std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(error->code));
  return "{\"code\":" + JsonString(code) + ",\"context\":" + JsonString(error->context) +
         ",\"description\":" + JsonString(error->description) + "}";
}

std::string JsonJob(const ListedJob& job) {
  std::string files;
  for (const ListedFile& file : job.files) {
    // An empty string means that no file has been added yet, which holds because JsonFile never
    // returns an empty one.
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

std::string JsonString(const std::string& text) {
  std::string literal = "\"";
  // Going byte by byte is sound in UTF-8: each byte of a multi-byte character is 0x80 or above, so
  // none can be taken for a quote, a backslash or a control character.
  for (const char c : Utf16ToUtf8(Utf8ToUtf16(text))) {
    switch (c) {
      case '"':
        literal += "\\\"";
        break;
      case '\\':
        literal += "\\\\";
        break;
      case '\b':
        literal += "\\b";
        break;
      case '\f':
        literal += "\\f";
        break;
      case '\n':
        literal += "\\n";
        break;
      case '\r':
        literal += "\\r";
        break;
      case '\t':
        literal += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
          literal += escape;
        } else {
          literal += c;
        }
    }
  }
  return literal + "\"";
}

std::string FormatQueueJson(const std::string& store_path, const std::vector<ListedJob>& jobs) {
  std::string listed;
  for (const ListedJob& job : jobs) {
    if (!listed.empty()) listed += ',';
    listed += JsonJob(job);
  }
  return "{\"store\":" + JsonString(store_path) + ",\"jobs\":[" + listed + "]}\n";
}
