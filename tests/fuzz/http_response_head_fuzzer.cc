// The HTTP engine's reading of response heads on any bytes, line by line as the transport
// hands them over (status lines, Location, ETag, Last-Modified, Content-Range), and of a
// Content-Range value on its own: what it keeps is always a range that can be trusted, and
// written out again a range reads back the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "service/transfer/http/http_response_head.h"
#include "tests/fuzz/fuzz_require.h"

namespace {

void CheckRange(const ContentRange& range) {
  if (!range.satisfied) {
    FUZZ_REQUIRE(range.total != BG_SIZE_UNKNOWN);
    return;
  }
  FUZZ_REQUIRE(range.first <= range.last);
  if (range.total != BG_SIZE_UNKNOWN) FUZZ_REQUIRE(range.last < range.total);
  const std::string total = range.total == BG_SIZE_UNKNOWN ? "*" : std::to_string(range.total);
  const std::optional<ContentRange> again = ParseContentRange(
      "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" + total);
  FUZZ_REQUIRE(again && again->satisfied && again->first == range.first &&
               again->last == range.last && again->total == range.total);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (const std::optional<ContentRange> range = ParseContentRange(bytes)) CheckRange(*range);

  HttpResponseHead head;
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\n');
    const std::string_view line =
        bytes.substr(0, end == std::string_view::npos ? bytes.size() : end + 1);
    bytes.remove_prefix(line.size());
    head.AddLine(line);
    FUZZ_REQUIRE(head.status() >= 0 && head.status() <= 999);
    if (head.content_range()) CheckRange(*head.content_range());
    // A weak tag never names a version for If-Range; the date serves then.
    FUZZ_REQUIRE(head.Validator() ==
                 (IsStrongEntityTag(head.entity_tag()) ? head.entity_tag() : head.last_modified()));
    // It goes back in the resume's If-Range line: nothing in it may end or cut that line.
    for (char c : head.Validator()) {
      const auto byte = static_cast<unsigned char>(c);
      FUZZ_REQUIRE((byte >= 0x20 || byte == '\t') && byte != 0x7F);
    }
  }
  return 0;
}
