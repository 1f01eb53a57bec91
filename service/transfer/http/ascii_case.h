// Case in the protocol's own words: header names and host names compare without regard to
// ASCII case, and only ASCII letters have case there (no locale may decide otherwise).
#pragma once

#include <cstddef>
#include <string_view>

inline bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}
