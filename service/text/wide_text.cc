#include "service/text/wide_text.h"

#include <algorithm>
#include <cstring>

#include "platform/com/task_memory.h"
#include "platform/win32/string_conversion.h"

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The platform's conversion counts in int; texts go to it in pieces of at most this many
// units, small enough that no piece's UTF-8 (three bytes a unit at most) overflows the count.
constexpr std::size_t kPieceUnits = 1 << 20;

void AppendUtf16(char32_t code_point, std::u16string* out) {
  if (code_point < 0x10000) {
    out->push_back(static_cast<char16_t>(code_point));
  } else {
    code_point -= 0x10000;
    out->push_back(static_cast<char16_t>(0xD800 + (code_point >> 10)));
    out->push_back(static_cast<char16_t>(0xDC00 + (code_point & 0x3FF)));
  }
}

}  // namespace

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  while (!text.empty()) {
    std::size_t piece = std::min(text.size(), kPieceUnits);
    // A pair split between two pieces would become two U+FFFD.
    if (piece < text.size() && text[piece - 1] >= 0xD800 && text[piece - 1] <= 0xDBFF) --piece;
    const int units = static_cast<int>(piece);
    const int bytes =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), units, nullptr, 0, nullptr, nullptr);
    const std::size_t start = out.size();
    out.resize(start + static_cast<std::size_t>(bytes));
    WideCharToMultiByte(CP_UTF8, 0, text.data(), units, out.data() + start, bytes, nullptr,
                        nullptr);
    text.remove_prefix(piece);
  }
  return out;
}

std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    auto lead = static_cast<unsigned char>(text[i]);
    int length = lead < 0x80           ? 1
                 : (lead >> 5) == 0x6  ? 2
                 : (lead >> 4) == 0xE  ? 3
                 : (lead >> 3) == 0x1E ? 4
                                       : 0;
    if (length == 0 || i + length > text.size()) {
      AppendUtf16(kReplacement, &out);
      ++i;
      continue;
    }
    char32_t code_point = length == 1 ? lead : lead & (0x7F >> length);
    bool valid = true;
    for (int k = 1; k < length; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) {
        valid = false;
        break;
      }
      code_point = (code_point << 6) | (next & 0x3F);
    }
    static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (!valid || code_point < kSmallest[length] || code_point > 0x10FFFF ||
        (code_point >= 0xD800 && code_point < 0xE000)) {
      AppendUtf16(kReplacement, &out);
      ++i;
      continue;
    }
    AppendUtf16(code_point, &out);
    i += length;
  }
  return out;
}

// A conversion is exact when converting back gives the original: each replacement that a
// lossy step made shows up as a difference.
bool Utf16ToUtf8Exactly(std::u16string_view text, std::string* out) {
  *out = Utf16ToUtf8(text);
  if (Utf8ToUtf16(*out) == text) return true;
  out->clear();
  return false;
}

bool Utf8ToUtf16Exactly(std::string_view text, std::u16string* out) {
  *out = Utf8ToUtf16(text);
  if (Utf16ToUtf8(*out) == text) return true;
  out->clear();
  return false;
}

std::u16string WideOrEmpty(LPCWSTR text) { return text == nullptr ? u"" : std::u16string(text); }

HRESULT CopyToTaskMemory(std::u16string_view text, LPWSTR* out) {
  if (out == nullptr) return E_INVALIDARG;
  *out = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(WCHAR)));
  if (*out == nullptr) return E_OUTOFMEMORY;
  std::memcpy(*out, text.data(), text.size() * sizeof(WCHAR));
  (*out)[text.size()] = u'\0';
  return S_OK;
}
