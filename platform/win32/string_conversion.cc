#include "platform/win32/string_conversion.h"

#include <cstring>
#include <limits>
#include <string>

namespace {

constexpr char32_t kReplacementCharacter = 0xFFFD;

// Decodes UTF-8, handing each code point to `emit`. Each maximal ill-formed subpart (a byte
// that cannot start a sequence, or the start of a sequence cut short) is one U+FFFD, the
// practice Unicode recommends; overlong forms, surrogates and values past U+10FFFF are
// ill-formed because their second byte is out of range. Returns false when any was found.
template <typename Emit>
bool DecodeUtf8(const unsigned char* bytes, std::size_t length, Emit emit) {
  bool well_formed = true;
  std::size_t i = 0;
  while (i < length) {
    const unsigned char lead = bytes[i];
    if (lead < 0x80) {
      emit(lead);
      ++i;
      continue;
    }
    int trailing;
    unsigned char second_low = 0x80, second_high = 0xBF;
    char32_t code_point;
    if (lead >= 0xC2 && lead <= 0xDF) {
      trailing = 1;
      code_point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      trailing = 2;
      code_point = lead & 0x0F;
      if (lead == 0xE0) second_low = 0xA0;   // overlong below U+0800
      if (lead == 0xED) second_high = 0x9F;  // U+D800..U+DFFF are surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      trailing = 3;
      code_point = lead & 0x07;
      if (lead == 0xF0) second_low = 0x90;   // overlong below U+10000
      if (lead == 0xF4) second_high = 0x8F;  // past U+10FFFF
    } else {
      well_formed = false;
      emit(kReplacementCharacter);
      ++i;
      continue;
    }
    std::size_t next = i + 1;
    bool complete = true;
    for (int k = 0; k < trailing; ++k, ++next) {
      const unsigned char low = k == 0 ? second_low : 0x80;
      const unsigned char high = k == 0 ? second_high : 0xBF;
      if (next >= length || bytes[next] < low || bytes[next] > high) {
        complete = false;
        break;
      }
      code_point = (code_point << 6) | (bytes[next] & 0x3F);
    }
    if (!complete) {
      well_formed = false;
      code_point = kReplacementCharacter;
    }
    emit(code_point);
    i = next;
  }
  return well_formed;
}

// Encodes UTF-16 as UTF-8, handing each byte to `emit`. A high surrogate followed by a low
// one is one code point; any other surrogate has no UTF-8 form and becomes U+FFFD.
template <typename Emit>
void EncodeUtf8(const WCHAR* units, std::size_t length, Emit emit) {
  for (std::size_t i = 0; i < length; ++i) {
    char32_t code_point = units[i];
    if (code_point >= 0xD800 && code_point <= 0xDBFF && i + 1 < length && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      code_point = 0x10000 + ((code_point - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    } else if (code_point >= 0xD800 && code_point <= 0xDFFF) {
      code_point = kReplacementCharacter;
    }
    if (code_point < 0x80) {
      emit(code_point);
    } else if (code_point < 0x800) {
      emit(0xC0 | (code_point >> 6));
      emit(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
      emit(0xE0 | (code_point >> 12));
      emit(0x80 | ((code_point >> 6) & 0x3F));
      emit(0x80 | (code_point & 0x3F));
    } else {
      emit(0xF0 | (code_point >> 18));
      emit(0x80 | ((code_point >> 12) & 0x3F));
      emit(0x80 | ((code_point >> 6) & 0x3F));
      emit(0x80 | (code_point & 0x3F));
    }
  }
}

}  // namespace

int MultiByteToWideChar(UINT code_page, DWORD flags, LPCSTR source, int source_bytes, LPWSTR dest,
                        int dest_units) {
  if (code_page != CP_THREAD_ACP && code_page != CP_UTF8) return 0;
  if ((flags & ~MB_ERR_INVALID_CHARS) != 0) return 0;
  if (source == nullptr || source_bytes == 0 || source_bytes < -1) return 0;
  if (dest_units < 0 || (dest_units > 0 && dest == nullptr)) return 0;

  const std::size_t length =
      source_bytes == -1 ? std::strlen(source) + 1 : static_cast<std::size_t>(source_bytes);
  const auto* bytes = reinterpret_cast<const unsigned char*>(source);

  std::size_t needed = 0;
  const bool well_formed = DecodeUtf8(
      bytes, length, [&needed](char32_t code_point) { needed += code_point > 0xFFFF ? 2 : 1; });
  if (!well_formed && (flags & MB_ERR_INVALID_CHARS) != 0) return 0;
  // A count that does not fit the result fails like a buffer that is too small.
  if (needed > static_cast<std::size_t>(std::numeric_limits<int>::max())) return 0;
  if (dest_units == 0) return static_cast<int>(needed);
  if (needed > static_cast<std::size_t>(dest_units)) return 0;

  WCHAR* out = dest;
  DecodeUtf8(bytes, length, [&out](char32_t code_point) {
    if (code_point > 0xFFFF) {
      code_point -= 0x10000;
      *out++ = static_cast<WCHAR>(0xD800 + (code_point >> 10));
      *out++ = static_cast<WCHAR>(0xDC00 + (code_point & 0x3FF));
    } else {
      *out++ = static_cast<WCHAR>(code_point);
    }
  });
  return static_cast<int>(needed);
}

int WideCharToMultiByte(UINT code_page, DWORD flags, LPCWSTR source, int source_units, LPSTR dest,
                        int dest_bytes, LPCSTR default_char, BOOL* used_default_char) {
  if (code_page != CP_THREAD_ACP && code_page != CP_UTF8) return 0;
  if (flags != 0 || default_char != nullptr || used_default_char != nullptr) return 0;
  if (source == nullptr || source_units == 0 || source_units < -1) return 0;
  if (dest_bytes < 0 || (dest_bytes > 0 && dest == nullptr)) return 0;

  const std::size_t length = source_units == -1 ? std::char_traits<WCHAR>::length(source) + 1
                                                : static_cast<std::size_t>(source_units);
  std::size_t needed = 0;
  EncodeUtf8(source, length, [&needed](unsigned) { ++needed; });
  // A count that does not fit the result fails like a buffer that is too small.
  if (needed > static_cast<std::size_t>(std::numeric_limits<int>::max())) return 0;
  if (dest_bytes == 0) return static_cast<int>(needed);
  if (needed > static_cast<std::size_t>(dest_bytes)) return 0;

  char* out = dest;
  EncodeUtf8(source, length, [&out](unsigned byte) { *out++ = static_cast<char>(byte); });
  return static_cast<int>(needed);
}
