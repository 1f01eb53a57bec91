#include "client/json_text.h"

#include <cstdio>

#include "client/unicode_text.h"

std::string JsonString(const std::string& text) {
  std::string literal = "\"";
  for (const char c : WellFormedUtf8(text)) {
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

std::string JsonSize(const std::optional<UINT64>& size) {
  return size ? std::to_string(*size) : "null";
}
