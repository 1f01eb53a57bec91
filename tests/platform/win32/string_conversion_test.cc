/*
 * Checks conversion between UTF-8 and UTF-16 in both directions, with tables of texts and with
 * single calls that have awkward lengths, buffers and arguments. The tables go through Convert and
 * Narrow, which call once for the size and once for the text and expect both counts to agree. The
 * direct calls look mainly at the returned count, where 0 means failure, and in places at what the
 * buffer holds afterwards.
 */
#include "platform/win32/string_conversion.h"

#include <string>

#include <gtest/gtest.h>

namespace {

// Converts the whole of `bytes`, sizing first as callers do.
std::u16string Convert(const std::string& bytes, DWORD flags = 0) {
  const int source_bytes = static_cast<int>(bytes.size());
  // A null buffer of size 0 asks only for the number of units needed and writes nothing.
  const int needed =
      MultiByteToWideChar(CP_THREAD_ACP, flags, bytes.data(), source_bytes, nullptr, 0);
  // Failure becomes a visible text, so a table case that fails shows up as a plain mismatch. Empty
  // input would end here too, since a source length of 0 is refused.
  if (needed == 0) return u"<failed>";
  std::u16string text(static_cast<std::size_t>(needed), u'\0');
  const int written =
      MultiByteToWideChar(CP_THREAD_ACP, flags, bytes.data(), source_bytes, text.data(), needed);
  EXPECT_EQ(written, needed);
  return text;
}

struct ConversionCase {
  const char* name;
  // A std::string rather than a char pointer, so that a case can hold a zero byte and still know
  // its full length.
  std::string bytes;
  std::u16string expected;
};

class MultiByteToWideCharTable : public ::testing::TestWithParam<ConversionCase> {};

TEST_P(MultiByteToWideCharTable, ConvertsAndReplacesInvalidBytes) {
  EXPECT_EQ(Convert(GetParam().bytes), GetParam().expected);
}

// The number of U+FFFD shows how far one error reaches. E2 82 is a good start of a sequence, so
// when z cuts it short both bytes become one U+FFFD and z is kept. In ED A0 80 the second byte is
// already not allowed after the first, so each of the three bytes is replaced by itself. The
// overlong and past_max cases follow the second pattern.
INSTANTIATE_TEST_SUITE_P(
    Utf8, MultiByteToWideCharTable,
    ::testing::Values(
        ConversionCase{"ascii", "http://127.0.0.1/a.bin", u"http://127.0.0.1/a.bin"},
        ConversionCase{"two_byte", "caf\xC3\xA9", u"caf\u00E9"},
        ConversionCase{"three_byte", "\xE2\x82\xAC", u"\u20AC"},
        ConversionCase{"four_byte_pair", "\xF0\x9F\x98\x80", u"\U0001F600"},
        ConversionCase{"highest", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
        ConversionCase{"embedded_nul", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
        ConversionCase{"lone_continuation", "a\x80z", u"a\uFFFDz"},
        ConversionCase{"invalid_lead", "\xFF\xFE", u"\uFFFD\uFFFD"},
        ConversionCase{"overlong_slash", "\xC0\xAF", u"\uFFFD\uFFFD"},
        ConversionCase{"overlong_three", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},
        ConversionCase{"overlong_four", "\xF0\x80\x80\xAF", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
        ConversionCase{"encoded_surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
        ConversionCase{"past_max", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
        ConversionCase{"truncated_sequence_is_one", "\xE2\x82z", u"\uFFFDz"},
        ConversionCase{"truncated_at_end", "ok\xF0\x9F\x98", u"ok\uFFFD"}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(MultiByteToWideChar, MinusOneConvertsThroughTheTerminator) {
  const char* text = "h\xC3\xA9";
  // Length -1 takes the source up to its terminator and counts that too: h, U+00E9 and the zero
  // make 3 units out of 4 bytes.
  EXPECT_EQ(MultiByteToWideChar(CP_THREAD_ACP, 0, text, -1, nullptr, 0), 3);
  // Filled with x so that the final zero is known to come from the call.
  WCHAR out[3] = {u'x', u'x', u'x'};
  EXPECT_EQ(MultiByteToWideChar(CP_THREAD_ACP, 0, text, -1, out, 3), 3);
  EXPECT_EQ(std::u16string(out, 3), std::u16string(u"h\u00E9\0", 3));
}

TEST(MultiByteToWideChar, TooSmallABufferFails) {
  WCHAR out[2];
  // Three letters and the terminator need 4 units, and the buffer has 2.
  EXPECT_EQ(MultiByteToWideChar(CP_THREAD_ACP, 0, "abc", -1, out, 2), 0);
  // A pair needs both its units.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "\xF0\x9F\x98\x80", 4, out, 1), 0);
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "\xF0\x9F\x98\x80", 4, out, 2), 2);
}

TEST(MultiByteToWideChar, StrictFlagFailsOnInvalidBytesOnly) {
  EXPECT_EQ(Convert("caf\xC3\xA9", MB_ERR_INVALID_CHARS), u"caf\u00E9");
  // Convert gives up at its sizing call, so the strict flag is already applied when no buffer is
  // passed.
  EXPECT_EQ(Convert("a\x80z", MB_ERR_INVALID_CHARS), u"<failed>");
  EXPECT_EQ(Convert("\xC0\xAF", MB_ERR_INVALID_CHARS), u"<failed>");
}

// Each call spoils one argument of a one-byte conversion that has room to spare, so the 0 can be
// laid to that argument. A null buffer is fine for sizing with size 0, but not with size 8; -1 is
// a valid source length, but -2 is not.
TEST(MultiByteToWideChar, RefusesBadArguments) {
  WCHAR out[8];
  EXPECT_EQ(MultiByteToWideChar(1252, 0, "a", 1, out, 8), 0);
  EXPECT_EQ(MultiByteToWideChar(CP_THREAD_ACP, 0x1, "a", 1, out, 8), 0);
  EXPECT_EQ(MultiByteToWideChar(CP_THREAD_ACP, 0, nullptr, 1, out, 8), 0);
  EXPECT_EQ(MultiByteToWideChar(CP_THREAD_ACP, 0, "a", 0, out, 8), 0);
  EXPECT_EQ(MultiByteToWideChar(CP_THREAD_ACP, 0, "a", -2, out, 8), 0);
  EXPECT_EQ(MultiByteToWideChar(CP_THREAD_ACP, 0, "a", 1, nullptr, 8), 0);
  EXPECT_EQ(MultiByteToWideChar(CP_THREAD_ACP, 0, "a", 1, out, -1), 0);
}

// Converts the whole of `units`, sizing first as callers do.
std::string Narrow(const std::u16string& units) {
  const int source_units = static_cast<int>(units.size());
  // The last two arguments stay null because UTF-8 output refuses both a default character and a
  // used-default flag.
  const int needed = WideCharToMultiByte(CP_THREAD_ACP, 0, units.data(), source_units, nullptr, 0,
                                         nullptr, nullptr);
  if (needed == 0) return "<failed>";
  std::string text(static_cast<std::size_t>(needed), '\0');
  const int written = WideCharToMultiByte(CP_THREAD_ACP, 0, units.data(), source_units, text.data(),
                                          needed, nullptr, nullptr);
  EXPECT_EQ(written, needed);
  return text;
}

struct EncodingCase {
  const char* name;
  std::u16string units;
  std::string expected;
};

class WideCharToMultiByteTable : public ::testing::TestWithParam<EncodingCase> {};

TEST_P(WideCharToMultiByteTable, EncodesAndReplacesLoneSurrogates) {
  EXPECT_EQ(Narrow(GetParam().units), GetParam().expected);
}

// Besides ordinary text, the table covers the edges of the encoding: U+07FF is the last character
// of two bytes, and U+D7FF and U+E000 lie right beside the surrogates. In high_then_pair the first
// D800 is followed by another high surrogate, so only D800 is replaced and the next unit must
// still be free to start its own pair.
INSTANTIATE_TEST_SUITE_P(
    Utf16, WideCharToMultiByteTable,
    ::testing::Values(
        EncodingCase{"ascii", u"http://127.0.0.1/a.bin", "http://127.0.0.1/a.bin"},
        EncodingCase{"two_byte", u"caf\u00E9", "caf\xC3\xA9"},
        EncodingCase{"highest_two_byte", u"\u07FF", "\xDF\xBF"},
        EncodingCase{"three_byte", u"\u20AC", "\xE2\x82\xAC"},
        EncodingCase{"below_surrogates", u"\uD7FF", "\xED\x9F\xBF"},
        EncodingCase{"above_surrogates", u"\uE000", "\xEE\x80\x80"},
        EncodingCase{"pair", u"\U0001F600", "\xF0\x9F\x98\x80"},
        EncodingCase{"highest", u"\U0010FFFF", "\xF4\x8F\xBF\xBF"},
        EncodingCase{"embedded_nul", std::u16string(u"a\0b", 3), std::string("a\0b", 3)},
        EncodingCase{"lone_high", u"a\xD800z", "a\xEF\xBF\xBDz"},
        EncodingCase{"lone_low", u"a\xDC00z", "a\xEF\xBF\xBDz"},
        EncodingCase{"high_at_end", u"ok\xDBFF", "ok\xEF\xBF\xBD"},
        EncodingCase{"reversed_pair", u"\xDC00\xD800", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        EncodingCase{"high_then_pair", u"\xD800\U0001F600", "\xEF\xBF\xBD\xF0\x9F\x98\x80"}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(WideCharToMultiByte, MinusOneConvertsThroughTheTerminator) {
  const WCHAR* text = u"h\u00E9";
  // One byte for h, two for U+00E9 and one for the terminator.
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr), 4);
  char out[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, text, -1, out, 4, nullptr, nullptr), 4);
  EXPECT_EQ(std::string(out, 4), std::string("h\xC3\xA9\0", 4));
}

TEST(WideCharToMultiByte, TooSmallABufferFailsAndWritesNothing) {
  char out[3] = {'x', 'x', 'x'};
  // The letters alone would fit in 3 bytes, but -1 adds the terminator and makes it 4.
  EXPECT_EQ(WideCharToMultiByte(CP_THREAD_ACP, 0, u"abc", -1, out, 3, nullptr, nullptr), 0);
  // A character needs all of its bytes.
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"\u20AC", 1, out, 2, nullptr, nullptr), 0);
  // Checked after both failures: neither may leave part of its output behind, not even the letters
  // that had room.
  EXPECT_EQ(std::string(out, 3), "xxx");
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"\u20AC", 1, out, 3, nullptr, nullptr), 3);
}

TEST(WideCharToMultiByte, RefusesBadArguments) {
  char out[8];
  BOOL used_default = FALSE;
  EXPECT_EQ(WideCharToMultiByte(1252, 0, u"a", 1, out, 8, nullptr, nullptr), 0);
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0x80, u"a", 1, out, 8, nullptr, nullptr), 0);
  // A default character and a used-default flag are each refused alone, even though "a" would need
  // neither.
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"a", 1, out, 8, "?", nullptr), 0);
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"a", 1, out, 8, nullptr, &used_default), 0);
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, nullptr, 1, out, 8, nullptr, nullptr), 0);
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"a", 0, out, 8, nullptr, nullptr), 0);
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"a", -2, out, 8, nullptr, nullptr), 0);
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"a", 1, nullptr, 8, nullptr, nullptr), 0);
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"a", 1, out, -1, nullptr, nullptr), 0);
}

}  // namespace
