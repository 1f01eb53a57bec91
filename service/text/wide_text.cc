#include "service/text/wide_text.h"

#include <algorithm>
#include <cstring>

#include "platform/com/task_memory.h"
#include "platform/win32/string_conversion.h"

namespace {

// The platform's conversions count in int; texts go to them in pieces small enough that no
// piece's result overflows the count (UTF-8 takes at most three bytes a UTF-16 unit, UTF-16 at
// most one unit a byte).
constexpr std::size_t kPieceUnits = 1 << 20;
constexpr std::size_t kPieceBytes = 1 << 20;

bool IsContinuationByte(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// Where a piece of `text` that would end at `end` may end without cutting a sequence in two:
// before a byte that no sequence takes as its continuation, or after three continuation bytes,
// the most that one sequence has. Decoded piece by piece, the text then gives what it gives
// decoded whole, its invalid parts included.
std::size_t Utf8PieceEnd(std::string_view text, std::size_t end) {
  for (std::size_t back = 0; back < 4; ++back) {
    if (!IsContinuationByte(text[end - back])) return end - back;
  }
  return end;
}

// UTF-8 to UTF-16 with the platform's decoder, into *out unless it is null; `flags`
// MB_ERR_INVALID_CHARS makes bytes that are not UTF-8 fail the conversion (false) rather than
// become U+FFFD.
bool ConvertUtf8(std::string_view text, DWORD flags, std::u16string* out) {
  if (out != nullptr) out->clear();
  while (!text.empty()) {
    const std::string_view piece =
        text.substr(0, text.size() <= kPieceBytes ? text.size() : Utf8PieceEnd(text, kPieceBytes));
    const int bytes = static_cast<int>(piece.size());
    const int units = MultiByteToWideChar(CP_UTF8, flags, piece.data(), bytes, nullptr, 0);
    if (units == 0) return false;
    if (out != nullptr) {
      const std::size_t start = out->size();
      out->resize(start + static_cast<std::size_t>(units));
      MultiByteToWideChar(CP_UTF8, flags, piece.data(), bytes, out->data() + start, units);
    }
    text.remove_prefix(piece.size());
  }
  return true;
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
  ConvertUtf8(text, 0, &out);  // without MB_ERR_INVALID_CHARS every piece converts
  return out;
}

// UTF-16 has no flag for lone surrogates: the conversion is exact when converting back gives
// the original, since each U+FFFD made for one shows up as a difference.
bool Utf16ToUtf8Exactly(std::u16string_view text, std::string* out) {
  *out = Utf16ToUtf8(text);
  if (Utf8ToUtf16(*out) == text) return true;
  out->clear();
  return false;
}

bool Utf8ToUtf16Exactly(std::string_view text, std::u16string* out) {
  if (ConvertUtf8(text, MB_ERR_INVALID_CHARS, out)) return true;
  out->clear();
  return false;
}

bool IsUtf8(std::string_view text) { return ConvertUtf8(text, MB_ERR_INVALID_CHARS, nullptr); }

std::u16string WideOrEmpty(LPCWSTR text) { return text == nullptr ? u"" : std::u16string(text); }

HRESULT CopyToTaskMemory(std::u16string_view text, LPWSTR* out) {
  if (out == nullptr) return E_INVALIDARG;
  *out = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(WCHAR)));
  if (*out == nullptr) return E_OUTOFMEMORY;
  std::memcpy(*out, text.data(), text.size() * sizeof(WCHAR));
  (*out)[text.size()] = u'\0';
  return S_OK;
}
