// The parts of an HTTP response's status line and headers that the HTTP engine decides on:
// the status, where a redirect points, the version's validator and the range a 206 carries.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/bits.h"

// The largest size a file can have: what a file offset (off_t) holds. A reply that declares a
// larger one cannot be taken at its word.
inline constexpr UINT64 kLargestFileSize = 0x7FFF'FFFF'FFFF'FFFF;

// "Content-Range: bytes FIRST-LAST/TOTAL" or, on a 416, "bytes */TOTAL". TOTAL is
// BG_SIZE_UNKNOWN when the server wrote "*".
struct ContentRange {
  bool satisfied = true;  // false for the "*/TOTAL" form, which carries no bytes
  UINT64 first = 0;
  UINT64 last = 0;
  UINT64 total = BG_SIZE_UNKNOWN;
};

// Parses a Content-Range value; nullopt when it is malformed or its numbers are out of order.
std::optional<ContentRange> ParseContentRange(std::string_view value);

// True for an entity tag that can serve as a validator of a range request: a quoted tag
// without the weak prefix "W/".
bool IsStrongEntityTag(std::string_view tag);

// Collects one response head, line by line, as the transport delivers it. A status line
// starts a new response, so the heads of interim and redirect responses are dropped as the
// next one begins.
class HttpResponseHead {
 public:
  // Takes one line, its CR LF included or not. Returns true when the line is the empty line
  // that ends the head.
  bool AddLine(std::string_view line);

  int status() const { return status_; }
  const std::string& location() const { return location_; }
  const std::string& entity_tag() const { return entity_tag_; }
  const std::string& last_modified() const { return last_modified_; }
  const std::optional<ContentRange>& content_range() const { return content_range_; }
  // A size that the Content-Length or the Content-Range declares past kLargestFileSize, as
  // the reply spells it (decimal digits); empty when there is none.
  const std::string& oversized_size() const { return oversized_size_; }

  // What names this version of the file for a later If-Range: the entity tag when it is
  // strong, else the Last-Modified date, else empty (no safe way to resume).
  std::string Validator() const;

 private:
  int status_ = 0;
  std::string location_;
  std::string entity_tag_;
  std::string last_modified_;
  std::optional<ContentRange> content_range_;
  std::string oversized_size_;
};
