/*
 * Checks how wide format strings become UTF-8 bytes, first as returned strings and then on real C
 * streams. The formatting tests compare whole results, so padding, signs and replacement
 * characters all count. The stream tests mix wide and narrow calls on one FILE and look at the
 * order of the bytes, in a temporary file or through a pipe from a forked child.
 */
#include "platform/crt/wide_stdio.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "platform/crt/wide_stdio_test_helper.h"

namespace {

TEST(WideFormat, StringsAndCharacters) {
  const WCHAR* name = u"BITS Sample Job";
  EXPECT_EQ(FormatWideAsUtf8(u"Created job: %s\n", name), "Created job: BITS Sample Job\n");
  EXPECT_EQ(FormatWideAsUtf8(u"%s|%ls|%ws", u"a", u"b", u"c"), "a|b|c");
  EXPECT_EQ(FormatWideAsUtf8(u"[%hs]", "narrow"), "[narrow]");
  EXPECT_EQ(FormatWideAsUtf8(u"[%s][%hs]", static_cast<const WCHAR*>(nullptr),
                             static_cast<const char*>(nullptr)),
            "[(null)][(null)]");
  EXPECT_EQ(FormatWideAsUtf8(u"Protocol:%s\n", u""), "Protocol:\n");
  EXPECT_EQ(FormatWideAsUtf8(u"%c%c%hc", u'x', u'\u00E9', 'y'), "x\xC3\xA9y");
  // Precision cuts the text before width pads it: %5.1s takes "x" from "xyz" and then puts four
  // spaces before it.
  EXPECT_EQ(FormatWideAsUtf8(u"[%5s][%-5s][%.2s][%5.1s]", u"ab", u"ab", u"abcd", u"xyz"),
            "[   ab][ab   ][ab][    x]");
  EXPECT_EQ(FormatWideAsUtf8(u"[%.3hs]", "abcdef"), "[abc]");
  EXPECT_EQ(FormatWideAsUtf8(u"[%*s][%-*s]", 4, u"a", 3, u"b"), "[   a][b  ]");
  // A negative width argument means left alignment in its absolute value, so -3 gives "a" and two
  // spaces.
  EXPECT_EQ(FormatWideAsUtf8(u"[%*s]", -3, u"a"), "[a  ]");
}

TEST(WideFormat, ThirtyTwoBitIntegers) {
  EXPECT_EQ(FormatWideAsUtf8(u"%d %i %u", -42, 42, 4294967295u), "-42 42 4294967295");
  EXPECT_EQ(FormatWideAsUtf8(u"%d", INT32_MIN), "-2147483648");
  EXPECT_EQ(FormatWideAsUtf8(u"%08X", 0x80004005u), "80004005");
  EXPECT_EQ(FormatWideAsUtf8(u"%08X|%08x", 0x1Au, 0xABCu), "0000001A|00000abc");
  EXPECT_EQ(FormatWideAsUtf8(u"%x %X %#x %#X %#x", 255u, 255u, 255u, 255u, 0u),
            "ff FF 0xff 0XFF 0");
  EXPECT_EQ(FormatWideAsUtf8(u"[%5d][%-5d][%05d][%+d][% d][%+05d]", 42, 42, -42, 7, 7, 7),
            "[   42][42   ][-0042][+7][ 7][+0007]");
  // A precision sets the least number of digits and switches the 0 flag off: %08.3d of 5 gives 005
  // after five spaces. With precision 0, the value 0 prints no digits at all.
  EXPECT_EQ(FormatWideAsUtf8(u"[%.3d][%8.3d][%08.3d][%.0d][%.0u]", 5, -5, 5, 0, 0u),
            "[005][    -005][     005][][]");
  EXPECT_EQ(FormatWideAsUtf8(u"%lu %ld", ULONG{4000000000u}, LONG{-1}), "4000000000 -1");
  // The h size keeps the low 16 bits: 70000 - 65536 = 4464.
  EXPECT_EQ(FormatWideAsUtf8(u"%hd %hu", 70000, 70000), "4464 4464");
}

TEST(WideFormat, SixtyFourBitIntegers) {
  const UINT64 big = 18446744073709551615ull;
  EXPECT_EQ(FormatWideAsUtf8(u"%I64u bytes of %I64u", UINT64{0}, big),
            "0 bytes of 18446744073709551615");
  EXPECT_EQ(FormatWideAsUtf8(u"%I64d %lld", INT64_MIN, std::int64_t{-1}),
            "-9223372036854775808 -1");
  EXPECT_EQ(FormatWideAsUtf8(u"%I64x %I64X %llu", UINT64{0x1234567890ABCDEF},
                             UINT64{0xFEDCBA0987654321}, UINT64{5000000000}),
            "1234567890abcdef FEDCBA0987654321 5000000000");
  // A 64-bit argument does not shift the ones after it.
  EXPECT_EQ(FormatWideAsUtf8(u"%I64u %s %u", UINT64{1} << 40, u"x", 9u), "1099511627776 x 9");
}

TEST(WideFormat, PercentAndUnknownDirectives) {
  EXPECT_EQ(FormatWideAsUtf8(u"100%% done"), "100% done");
  // A directive that is not known is copied as it stands, width included, and so is one cut off by
  // the end of the format.
  EXPECT_EQ(FormatWideAsUtf8(u"%q %5k"), "%q %5k");
  EXPECT_EQ(FormatWideAsUtf8(u"ends in %"), "ends in %");
  EXPECT_EQ(FormatWideAsUtf8(u"ends in %08"), "ends in %08");
}

TEST(WideFormat, EncodesUtf8AndReplacesLoneSurrogates) {
  struct Case {
    const WCHAR* text;
    const char* bytes;
  } cases[] = {
      {u"caf\u00E9", "caf\xC3\xA9"},       {u"\u20AC\uFFFF", "\xE2\x82\xAC\xEF\xBF\xBF"},
      {u"\U0001F600", "\xF0\x9F\x98\x80"}, {u"a\xD800z", "a\xEF\xBF\xBDz"},
      {u"a\xDC00z", "a\xEF\xBF\xBDz"},     {u"\xDC00\xD800", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {u"end\xD83D", "end\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(FormatWideAsUtf8(u"%s", c.text), c.bytes);
    // The same text as the format itself: literal text must be encoded by the same rules as an
    // argument.
    EXPECT_EQ(FormatWideAsUtf8(c.text), c.bytes);
  }
  // Narrow text is read as UTF-8, invalid bytes as U+FFFD.
  EXPECT_EQ(FormatWideAsUtf8(u"%hs", "caf\xC3\xA9 \xFF"), "caf\xC3\xA9 \xEF\xBF\xBD");
}

std::string ReadAll(std::FILE* file) {
  // A stream must be repositioned between writing and reading; rewind does this and also writes
  // out what is still buffered.
  std::rewind(file);
  std::string content;
  char buffer[256];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) content.append(buffer, got);
  return content;
}

TEST(WideStdio, InterleavesWithNarrowOutputOnOneStream) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  std::fprintf(file, "Initializing BITS Manager\n");
  // The result counts the whole line: 13 for "Created job: ", 15 for the name and 1 for the
  // newline.
  EXPECT_EQ(fwprintf(file, u"Created job: %s\n", u"BITS Sample Job"), 29);
  std::fprintf(file, "narrow %u %08X\n", 5u, 0x1Au);
  fwprintf(file, u"wide \u00E9\n");
  // Byte output throughout: the stream was never made wide-oriented.
  EXPECT_LE(std::fwide(file, 0), 0);
  EXPECT_EQ(ReadAll(file),
            "Initializing BITS Manager\nCreated job: BITS Sample Job\nnarrow 5 0000001A\n"
            "wide \xC3\xA9\n");
  std::fclose(file);
}

TEST(WideStdio, RefusesNullArguments) {
  EXPECT_EQ(fwprintf(nullptr, u"x"), -1);
  EXPECT_EQ(fwprintf(stdout, static_cast<const WCHAR*>(nullptr)), -1);
  EXPECT_EQ(wprintf(static_cast<const WCHAR*>(nullptr)), -1);
}

// Reads from `fd` until `expected` bytes have come or tens of seconds have passed.
std::string ReadFromPipe(int fd, std::size_t expected) {
  std::string content;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The byte count ends the loop because the child keeps its end of the pipe open, so no end of
  // file comes while it waits.
  while (content.size() < expected && std::chrono::steady_clock::now() < give_up) {
    pollfd entry{fd, POLLIN, 0};
    if (poll(&entry, 1, 100) <= 0) continue;
    char buffer[256];
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    content.append(buffer, static_cast<std::size_t>(got));
  }
  return content;
}

TEST(WideStdio, StandardOutputReachesAPipeLineByLine) {
  int output[2], release[2];
  ASSERT_EQ(pipe(output), 0);
  ASSERT_EQ(pipe(release), 0);
  // Text still buffered at the fork would be copied into the child and could come out of the pipe
  // before the expected lines.
  std::fflush(stdout);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(output[1], STDOUT_FILENO);
    close(output[0]);
    // If the child kept this write end, its own read below would not see end of file when the
    // parent closes without writing.
    close(release[1]);
    wprintf(u"wide %d\n", 1);
    std::printf("narrow %u\n", 2u);
    // No flush and no exit until the parent has seen both lines.
    char byte;
    const bool released = read(release[0], &byte, 1) == 1;
    // _exit does not flush stdio, so lines stuck in a buffer never reach the pipe by way of the
    // exit.
    _exit(released ? 0 : 1);
  }
  // With the parent's copy closed, a child that dies early gives end of file instead of a wait for
  // the full time limit.
  close(output[1]);
  close(release[0]);
  const std::string expected = "wide 1\nnarrow 2\n";
  EXPECT_EQ(ReadFromPipe(output[0], expected.size()), expected);
  EXPECT_EQ(write(release[1], "x", 1), 1);
  close(release[1]);
  close(output[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
