// Job ids on the command line and in the output of the service's client process: the 16
// bytes of the GUID as 32 lower-case hex digits, so that the text goes back to the same bytes.
#pragma once

#include <cstdio>
#include <string>

#include "platform/com/guid.h"

inline std::string JobIdHex(const GUID& id) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(&id);
  std::string text;
  for (std::size_t i = 0; i < sizeof id; ++i) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
    text += pair;
  }
  return text;
}

// False when `text` is not 32 hex digits.
inline bool ParseJobId(const std::string& text, GUID* id) {
  if (text.size() != 2 * sizeof(GUID)) return false;
  auto* bytes = reinterpret_cast<unsigned char*>(id);
  for (std::size_t i = 0; i < sizeof(GUID); ++i) {
    unsigned value = 0;
    if (std::sscanf(text.c_str() + 2 * i, "%2x", &value) != 1) return false;
    bytes[i] = static_cast<unsigned char>(value);
  }
  return true;
}
