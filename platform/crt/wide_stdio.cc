#include "platform/crt/wide_stdio.h"

#include <cstdarg>
#include <limits>
#include <string>
#include <string_view>

#include "platform/crt/wide_format.h"
#include "platform/crt/wide_stdio_test_helper.h"
#include "platform/win32/string_conversion.h"

namespace {

// Set by a static initializer, so before main and before anything can have written to
// stdout: the C library lets a program choose a stream's buffering only before the stream's
// first use. Every program that writes wide lines links this file. Line buffering makes each
// line reach a pipe as it is written rather than when a block fills, and the C library's
// narrow printf on the same stream follows the same rule.
[[maybe_unused]] const bool stdout_line_buffered =
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ) == 0;

// A surrogate without its partner has no UTF-8 form and becomes U+FFFD. False for a text
// whose units or bytes an int cannot count.
bool EncodeUtf8(std::u16string_view text, std::string* bytes) {
  bytes->clear();
  if (text.empty()) return true;
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return false;
  const int units = static_cast<int>(text.size());
  const int needed =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), units, nullptr, 0, nullptr, nullptr);
  if (needed == 0) return false;
  bytes->resize(static_cast<std::size_t>(needed));
  return WideCharToMultiByte(CP_UTF8, 0, text.data(), units, bytes->data(), needed, nullptr,
                             nullptr) == needed;
}

// One fwrite per call: the C library locks the stream for it, so a line is never split by
// another thread's output, and it lands in the same buffer as narrow printf, in order.
int WriteWide(std::FILE* stream, const WCHAR* format, std::va_list args) {
  if (stream == nullptr || format == nullptr) return -1;
  const std::u16string text = FormatWide(format, args);
  std::string bytes;
  if (!EncodeUtf8(text, &bytes)) return -1;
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
  std::string bytes;
  EncodeUtf8(FormatWide(format, args), &bytes);
  va_end(args);
  return bytes;
}
