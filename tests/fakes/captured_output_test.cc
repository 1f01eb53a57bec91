/*
 * Checks that buffered and direct writes are both caught in order, and that a reading midway
 * leaves the capture intact.
 */
#include "tests/fakes/captured_output.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>

namespace fakes {
namespace {

TEST(CapturedOutput, CatchesBothStreamsWhateverWritesThem) {
  CapturedOutput captured;
  std::printf("one\n");
  std::fputs("to error\n", stderr);
  // Without this flush "one" would still sit in the buffer and land after the direct write of
  // "two".
  std::fflush(stdout);
  ASSERT_EQ(write(1, "two\n", 4), 4);
  std::printf("three");
  captured.Finish();
  EXPECT_EQ(captured.standard_output(), "one\ntwo\nthree");
  EXPECT_EQ(captured.standard_error(), "to error\n");
}

TEST(CapturedOutput, ReadsWhatWasWrittenSoFarWithoutEndingTheCapture) {
  CapturedOutput captured;
  std::printf("one");
  EXPECT_EQ(captured.StandardOutputSoFar(), "one");
  std::printf(" two\n");
  EXPECT_EQ(captured.StandardOutputSoFar(), "one two\n");
  captured.Finish();
  EXPECT_EQ(captured.standard_output(), "one two\n");
}

}  // namespace
}  // namespace fakes
