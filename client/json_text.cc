/*
 * Builds JSON string literals and sizes. Text is first made well-formed UTF-8 where needed, then
 * copied in runs, broken only at the characters that JSON requires to be escaped.
 */
#include "client/json_text.h"

#include <algorithm>
#include <cstdio>

#include "client/unicode_text.h"

void AppendJsonString(std::string_view text, std::string* out) {
  // Checked only when it is not ASCII, which is well-formed as it is.
  std::string converted;
  // May come to point into `converted`, which therefore has to live as long as the loop below.
  std::string_view checked = text;
  if (std::any_of(text.begin(), text.end(),
                  [](char byte) { return static_cast<unsigned char>(byte) >= 0x80; })) {
    converted = WellFormedUtf8(text);
    checked = converted;
  }
  out->reserve(out->size() + checked.size() + 2);
  *out += '"';
  std::size_t plain = 0;  // the start of the run of bytes that need no escape
  for (std::size_t at = 0; at < checked.size(); ++at) {
    const char c = checked[at];
    const char* escape = nullptr;
    char control[8];
    switch (c) {
      case '"':
        escape = "\\\"";
        break;
      case '\\':
        escape = "\\\\";
        break;
      case '\b':
        escape = "\\b";
        break;
      case '\f':
        escape = "\\f";
        break;
      case '\n':
        escape = "\\n";
        break;
      case '\r':
        escape = "\\r";
        break;
      case '\t':
        escape = "\\t";
        break;
      default:
        // Continues the for loop, so the byte stays in the current run, bytes of multi-byte
        // characters included.
        if (static_cast<unsigned char>(c) >= 0x20) continue;
        std::snprintf(control, sizeof control, "\\u%04x", static_cast<unsigned>(c));
        escape = control;
    }
    out->append(checked.substr(plain, at - plain));
    *out += escape;
    plain = at + 1;
  }
  // After a final escape `plain` equals the size, and substr gives an empty piece.
  out->append(checked.substr(plain));
  *out += '"';
}

std::string JsonString(std::string_view text) {
  std::string literal;
  AppendJsonString(text, &literal);
  return literal;
}

std::string JsonSize(const std::optional<UINT64>& size) {
  return size ? std::to_string(*size) : "null";
}
