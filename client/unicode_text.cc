#include "client/unicode_text.h"

#include <algorithm>
#include <climits>

#include "platform/win32/string_conversion.h"

namespace {

std::u16string Utf16(std::string_view text, DWORD flags, bool* converted) {
  *converted = true;
  if (text.empty()) return {};
  if (text.size() > INT_MAX / 2) {
    *converted = false;
    return {};
  }
  const int size = static_cast<int>(text.size());
  const int units = MultiByteToWideChar(CP_UTF8, flags, text.data(), size, nullptr, 0);
  if (units == 0) {
    *converted = false;
    return {};
  }
  std::u16string wide(static_cast<std::size_t>(units), u'\0');
  MultiByteToWideChar(CP_UTF8, flags, text.data(), size, wide.data(), units);
  return wide;
}

}  // namespace

std::string Utf8(std::u16string_view text) {
  if (text.empty() || text.size() > INT_MAX / 4) return {};
  // ASCII, most of what a listing converts, is the same code units narrowed.
  if (std::all_of(text.begin(), text.end(), [](char16_t unit) { return unit < 0x80; })) {
    return std::string(text.begin(), text.end());
  }
  const int units = static_cast<int>(text.size());
  const int bytes =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), units, nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<std::size_t>(bytes), '\0');
  if (bytes > 0) {
    WideCharToMultiByte(CP_UTF8, 0, text.data(), units, narrow.data(), bytes, nullptr, nullptr);
  }
  return narrow;
}

std::string WellFormedUtf8(std::string_view text) {
  if (std::all_of(text.begin(), text.end(),
                  [](char byte) { return static_cast<unsigned char>(byte) < 0x80; })) {
    return std::string(text);
  }
  bool converted = false;
  return Utf8(Utf16(text, 0, &converted));
}

bool ExactUtf16(std::string_view text, std::u16string& out) {
  bool converted = false;
  std::u16string wide = Utf16(text, MB_ERR_INVALID_CHARS, &converted);
  if (!converted) return false;
  out = std::move(wide);
  return true;
}
