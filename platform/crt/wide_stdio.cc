#include "platform/crt/wide_stdio.h"

#include <cstdarg>
#include <string>
#include <string_view>

#include "platform/crt/wide_format.h"
#include "platform/crt/wide_stdio_test_helper.h"

namespace {

// Set by a static initializer, so before main and before anything can have written to
// stdout: the C library lets a program choose a stream's buffering only before the stream's
// first use. Every program that writes wide lines links this file. Line buffering makes each
// line reach a pipe as it is written rather than when a block fills, and the C library's
// narrow printf on the same stream follows the same rule.
[[maybe_unused]] const bool stdout_line_buffered =
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ) == 0;

void AppendUtf8(std::string* out, char32_t code_point) {
  if (code_point < 0x80) {
    out->push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out->push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out->push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out->push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

// A surrogate without its partner has no UTF-8 form and becomes U+FFFD.
std::string EncodeUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      AppendUtf8(&out, 0x10000 + ((char32_t{unit} - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      AppendUtf8(&out, 0xFFFD);
    } else {
      AppendUtf8(&out, unit);
    }
  }
  return out;
}

// One fwrite per call: the C library locks the stream for it, so a line is never split by
// another thread's output, and it lands in the same buffer as narrow printf, in order.
int WriteWide(std::FILE* stream, const WCHAR* format, std::va_list args) {
  if (stream == nullptr || format == nullptr) return -1;
  const std::u16string text = FormatWide(format, args);
  const std::string bytes = EncodeUtf8(text);
  if (std::fwrite(bytes.data(), 1, bytes.size(), stream) != bytes.size()) return -1;
  return static_cast<int>(text.size());
}

}  // namespace

int wprintf(const WCHAR* format, ...) {
  std::va_list args;
  va_start(args, format);
  const int written = WriteWide(stdout, format, args);
  va_end(args);
  return written;
}

int fwprintf(std::FILE* stream, const WCHAR* format, ...) {
  std::va_list args;
  va_start(args, format);
  const int written = WriteWide(stream, format, args);
  va_end(args);
  return written;
}

std::string FormatWideAsUtf8(const WCHAR* format, ...) {
  std::va_list args;
  va_start(args, format);
  std::string bytes = EncodeUtf8(FormatWide(format, args));
  va_end(args);
  return bytes;
}
