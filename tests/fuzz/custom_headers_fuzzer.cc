// A job's custom headers on any UTF-16 text (the input's bytes as UTF-16LE units, as a
// client hands them over and the store keeps them): the lines they are split into are the
// text less its CRLF separators and empty lines, and text that passes the check goes on the
// wire as header lines that cannot carry another header or request inside them.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/names/custom_headers.h"
#include "tests/fuzz/fuzz_require.h"

namespace {}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::u16string headers(size / 2, u'\0');
  std::memcpy(headers.data(), data, headers.size() * sizeof(char16_t));

  const std::vector<std::u16string_view> lines = CustomHeaderLines(headers);
  // Joined again with CRLF they give the text with its empty lines (and a CRLF at its end)
  // left out.
  std::u16string joined;
  for (std::u16string_view line : lines) {
    FUZZ_REQUIRE(!line.empty() && line.find(u"\r\n") == std::u16string_view::npos);
    if (!joined.empty()) joined += u"\r\n";
    joined += line;
  }
  std::u16string expected = headers;
  for (std::size_t at; (at = expected.find(u"\r\n\r\n")) != std::u16string::npos;) {
    expected.erase(at, 2);
  }
  while (expected.starts_with(u"\r\n")) expected.erase(0, 2);
  if (expected.ends_with(u"\r\n")) expected.erase(expected.size() - 2);
  FUZZ_REQUIRE(joined == expected);

  const std::vector<std::string> wire = RequestHeaderLines(headers);
  FUZZ_REQUIRE(wire.size() == lines.size());
  if (!ValidCustomHeaders(headers)) return 0;
  for (const std::string& line : wire) {
    FUZZ_REQUIRE(line.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos);
    const std::size_t colon = line.find(':');
    FUZZ_REQUIRE(colon != std::string::npos && colon > 0);
  }
  return 0;
}
