#include "service/transfer/http/http_response_head.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <utility>

namespace {

HttpResponseHead Feed(std::initializer_list<std::string_view> lines) {
  HttpResponseHead head;
  for (std::string_view line : lines) head.AddLine(line);
  return head;
}

// All three numbers exceed 32 bits: 5000000000 would wrap to 705032704. The last position is the
// total less one, the highest that is allowed.
TEST(ParseContentRange, ReadsSixtyFourBitPositions) {
  const std::optional<ContentRange> range =
      ParseContentRange("bytes 5000000000-5368709119/5368709120");
  ASSERT_TRUE(range);
  EXPECT_TRUE(range->satisfied);
  EXPECT_EQ(range->first, 5000000000u);
  EXPECT_EQ(range->last, 5368709119u);
  EXPECT_EQ(range->total, 5368709120u);
}

TEST(ParseContentRange, UnknownTotalAndUnsatisfiedForms) {
  const std::optional<ContentRange> open_total = ParseContentRange("bytes 10-20/*");
  ASSERT_TRUE(open_total);
  EXPECT_EQ(open_total->total, BG_SIZE_UNKNOWN);

  // The unit is matched without regard to case, and the space and line end around the value are
  // ignored.
  const std::optional<ContentRange> unsatisfied = ParseContentRange(" Bytes */1234\r\n");
  ASSERT_TRUE(unsatisfied);
  EXPECT_FALSE(unsatisfied->satisfied);
  EXPECT_EQ(unsatisfied->total, 1234u);
}

TEST(ParseContentRange, RefusesMalformedValues) {
  // Among these, 0-100/100 ends one past the last byte, 99, and 18446744073709551616 is 2^64,
  // which no longer fits. The last value fits, but as a total it equals BG_SIZE_UNKNOWN and would
  // be mistaken for "*".
  for (std::string_view value :
       {"bytes 20-10/100", "bytes 0-100/100", "items 0-1/2", "bytes -1-5/10", "bytes 0-5",
        "bytes 0-18446744073709551616/18446744073709551617", "bytes */*", "bytes 1 -2/3", "",
        "bytes 0-1/18446744073709551615"}) {
    EXPECT_FALSE(ParseContentRange(value)) << value;
  }
}

TEST(HttpResponseHead, KeepsOnlyTheLastResponse) {
  // An interim answer, a redirect and the final answer in one stream. The redirect's Location must
  // be gone, its ETag replaced, and the HTTP/2 status line read without a reason phrase.
  const HttpResponseHead head =
      Feed({"HTTP/1.1 100 Continue\r\n", "\r\n", "HTTP/1.1 302 Found\r\n",
            "Location: /elsewhere\r\n", "ETag: \"old\"\r\n", "\r\n", "HTTP/2 206\r\n",
            "etag: \"new\"\r\n", "content-range: bytes 5-9/10\r\n"});
  EXPECT_EQ(head.status(), 206);
  EXPECT_EQ(head.location(), "");
  EXPECT_EQ(head.entity_tag(), "\"new\"");
  ASSERT_TRUE(head.content_range());
  EXPECT_EQ(head.content_range()->first, 5u);
}

TEST(HttpResponseHead, AStatusIsThreeDigitsElseNone) {
  const std::pair<std::string_view, int> cases[] = {
      {"HTTP/1.1 404 Not Found\r\n", 404}, {"HTTP/2 206\r\n", 206},
      {"HTTP/1.1 -06 Partial\r\n", 0},     {"HTTP/1.1 -1\r\n", 0},
      {"HTTP/1.1 +20 OK\r\n", 0},          {"HTTP/1.1 20\r\n", 0},
      {"HTTP/1.1 2x0 OK\r\n", 0},
  };
  for (const auto& [line, status] : cases) {
    EXPECT_EQ(Feed({line}).status(), status) << line;
  }
}

TEST(HttpResponseHead, ReportsTheEndOfTheHead) {
  HttpResponseHead head;
  EXPECT_FALSE(head.AddLine("HTTP/1.1 200 OK\r\n"));
  EXPECT_FALSE(head.AddLine("Content-Length: 5\r\n"));
  EXPECT_TRUE(head.AddLine("\r\n"));
}

TEST(HttpResponseHead, NamesADeclaredSizePastWhatAFileHolds) {
  const struct {
    std::string_view line;
    std::string_view oversized;
  } cases[] = {
      {"Content-Length: 9223372036854775807", ""},
      {"Content-Length: 9223372036854775808", "9223372036854775808"},
      {"content-length: 123456789012345678901234567890", "123456789012345678901234567890"},
      {"Content-Length: 12, 12", ""},
      {"Content-Range: bytes 0-99/9223372036854775807", ""},
      {"Content-Range: bytes 0-99/18446744073709551614", "18446744073709551614"},
      {"Content-Range: bytes 0-9223372036854775807/*", "9223372036854775808"},
      {"Content-Range: bytes */9223372036854775808", "9223372036854775808"},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(Feed({"HTTP/1.1 206 Partial Content", test.line}).oversized_size(), test.oversized)
        << test.line;
  }
  EXPECT_EQ(Feed({"HTTP/1.1 200 OK", "Content-Length: 9223372036854775808", "HTTP/1.1 200 OK"})
                .oversized_size(),
            "");
}

// A weak tag (W/) does not promise identical bytes, so it cannot vouch for a partial file: the
// date takes its place, or nothing when there is no date.
TEST(HttpResponseHead, ValidatorIsTheStrongEntityTagElseTheDate) {
  constexpr std::string_view kDate = "Last-Modified: Tue, 03 Jun 2025 10:00:00 GMT\r\n";
  EXPECT_EQ(Feed({"HTTP/1.1 200 OK", "ETag: \"v1\"", kDate}).Validator(), "\"v1\"");
  EXPECT_EQ(Feed({"HTTP/1.1 200 OK", "ETag: W/\"v1\"", kDate}).Validator(),
            "Tue, 03 Jun 2025 10:00:00 GMT");
  EXPECT_EQ(Feed({"HTTP/1.1 200 OK", "ETag: W/\"v1\""}).Validator(), "");
  EXPECT_EQ(Feed({"HTTP/1.1 200 OK"}).Validator(), "");
}

// A validator goes back to the server in the If-Range line of the resume: one that holds a
// control character (a bare CR would end that line early, a NUL cut it) is no validator.
TEST(HttpResponseHead, AValidatorWithAControlCharacterIsNone) {
  using namespace std::string_view_literals;
  constexpr std::string_view kDate = "Last-Modified: Tue, 03 Jun 2025 10:00:00 GMT";
  const std::string_view tags[] = {"ETag: \"v\r1\""sv,
                                   "ETag: \"v\0"
                                   "1\""sv,
                                   "ETag: \"v\x7F\""sv, "ETag: \"v\x01\""sv};
  for (std::string_view tag : tags) {
    EXPECT_EQ(Feed({"HTTP/1.1 200 OK", tag, kDate}).Validator(), "Tue, 03 Jun 2025 10:00:00 GMT");
    EXPECT_EQ(Feed({"HTTP/1.1 200 OK", tag}).Validator(), "");
  }
  EXPECT_EQ(Feed({"HTTP/1.1 200 OK", "Last-Modified: Tue,\r03 Jun"}).Validator(), "");
  // Tabs and characters past ASCII are the server's to use.
  EXPECT_EQ(Feed({"HTTP/1.1 200 OK", "ETag: \"v\t\xC3\xA9\""}).Validator(), "\"v\t\xC3\xA9\"");
}

}  // namespace
