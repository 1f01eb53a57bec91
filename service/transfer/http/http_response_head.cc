/*
 * Turns reply header lines into the few values a download is decided on. AddLine takes the lines
 * in order and sorts each by name into a field, passing range values through ParseContentRange and
 * sizes through the two oversize checks. A status line wipes what the previous head left, so the
 * getters and Validator describe the latest head, complete once AddLine has returned true.
 */
#include "service/transfer/http/http_response_head.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "service/transfer/http/ascii_case.h"

namespace {

std::string_view TrimSpace(std::string_view text) {
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// Reads a whole decimal number; a sign, a blank or a value past 64 bits fails.
std::optional<UINT64> ParseDecimal(std::string_view text) {
  UINT64 value = 0;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, value);
  // from_chars stops quietly at the first character that is no digit, so "12x" would give 12
  // without the check that it reached the end.
  if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
  return value;
}

// The digits of a Content-Length past kLargestFileSize; empty for any other value, which
// libcurl judges.
std::string OversizedLength(std::string_view value) {
  if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos) return {};
  const std::optional<UINT64> length = ParseDecimal(value);
  // The text is all digits here, so a failed parse can only mean a value past 64 bits, which is
  // oversized too. 9223372036854775807 still passes; 9223372036854775808 is returned as written.
  if (length && *length <= kLargestFileSize) return {};
  return std::string(value);
}

// The size past kLargestFileSize that a range declares, the file's total or the end of the
// part; empty when there is none.
std::string OversizedRange(const std::optional<ContentRange>& range) {
  if (!range) return {};
  // BG_SIZE_UNKNOWN is itself a huge number, so it has to be ruled out before the comparison.
  if (range->total != BG_SIZE_UNKNOWN && range->total > kLargestFileSize) {
    return std::to_string(range->total);
  }
  // Positions count from zero, so a part ending at `last` needs a file of last + 1 bytes; hence >=
  // here. This catches a part whose total is "*".
  if (range->satisfied && range->last >= kLargestFileSize) return std::to_string(range->last + 1);
  return {};
}

// What may travel back to the server in a request line of our own (If-Range): no control
// character but the tab.
bool FitsARequestLine(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up would be negative and count as control characters
    // without this cast.
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7F;
  });
}

}  // namespace

std::optional<ContentRange> ParseContentRange(std::string_view value) {
  value = TrimSpace(value);
  constexpr std::string_view kUnit = "bytes ";
  if (value.size() < kUnit.size() ||
      !EqualsIgnoringAsciiCase(value.substr(0, kUnit.size()), kUnit)) {
    return std::nullopt;
  }
  value = TrimSpace(value.substr(kUnit.size()));
  const size_t slash = value.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view span = value.substr(0, slash);
  const std::string_view total_text = value.substr(slash + 1);

  ContentRange range;
  if (total_text != "*") {
    const std::optional<UINT64> total = ParseDecimal(total_text);
    // A total spelled as the number behind BG_SIZE_UNKNOWN would later read as "*", so it is
    // refused.
    if (!total || *total == BG_SIZE_UNKNOWN) return std::nullopt;
    range.total = *total;
  }
  if (span == "*") {
    if (range.total == BG_SIZE_UNKNOWN) return std::nullopt;
    range.satisfied = false;
    return range;
  }
  const size_t dash = span.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::optional<UINT64> first = ParseDecimal(span.substr(0, dash));
  const std::optional<UINT64> last = ParseDecimal(span.substr(dash + 1));
  if (!first || !last || *last < *first) return std::nullopt;
  // The last position must lie inside the file: "0-99/100" is accepted, "0-100/100" is not.
  if (range.total != BG_SIZE_UNKNOWN && *last >= range.total) return std::nullopt;
  range.first = *first;
  range.last = *last;
  return range;
}

bool IsStrongEntityTag(std::string_view tag) {
  // The length check keeps a lone quote from serving as both the opening and the closing one.
  return tag.size() >= 2 && tag.front() == '"' && tag.back() == '"';
}

bool HttpResponseHead::AddLine(std::string_view line) {
  const std::string_view content = TrimSpace(line);
  if (content.empty()) return true;

  if (content.size() > 5 && content.substr(0, 5) == "HTTP/") {
    *this = HttpResponseHead();
    const size_t space = content.find(' ');
    // Three digits and nothing more: from_chars alone would read "-06" as a status.
    const std::string_view code =
        space == std::string_view::npos ? std::string_view() : content.substr(space + 1);
    // Without a reason phrase find gives npos and the rest of the line is taken; a code that fails
    // the test below leaves the status at 0.
    const std::string_view digits = code.substr(0, code.find(' '));
    if (digits.size() == 3 &&
        std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      status_ = (digits[0] - '0') * 100 + (digits[1] - '0') * 10 + (digits[2] - '0');
    }
    return false;
  }

  // Only the first colon separates, so the colons inside a Location URL stay in the value.
  const size_t colon = content.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view name = TrimSpace(content.substr(0, colon));
  const std::string_view value = TrimSpace(content.substr(colon + 1));
  if (EqualsIgnoringAsciiCase(name, "Location")) {
    location_ = value;
  } else if (EqualsIgnoringAsciiCase(name, "ETag")) {
    // A repeated header replaces the earlier value, and an unfit one clears it.
    entity_tag_ = FitsARequestLine(value) ? value : std::string_view();
  } else if (EqualsIgnoringAsciiCase(name, "Last-Modified")) {
    last_modified_ = FitsARequestLine(value) ? value : std::string_view();
  } else if (EqualsIgnoringAsciiCase(name, "Content-Range")) {
    content_range_ = ParseContentRange(value);
    // Stored only when there is something to store, so that an ordinary Content-Length or
    // Content-Range does not erase an oversized value found in the other.
    if (std::string oversized = OversizedRange(content_range_); !oversized.empty()) {
      oversized_size_ = std::move(oversized);
    }
  } else if (EqualsIgnoringAsciiCase(name, "Content-Length")) {
    if (std::string oversized = OversizedLength(value); !oversized.empty()) {
      oversized_size_ = std::move(oversized);
    }
  }
  return false;
}

std::string HttpResponseHead::Validator() const {
  if (IsStrongEntityTag(entity_tag_)) return entity_tag_;
  return last_modified_;
}
