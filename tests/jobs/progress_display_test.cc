/*
 * Checks how a job's progress becomes text: the wording for each kind of state, the rate worked
 * out from recent samples, and the output as separate lines or as one line redrawn in place. The
 * tests pass in the time points themselves, so nothing waits and the rates can be worked out by
 * hand. Output goes to a memory stream, which is read only after the display is gone and the
 * stream is closed.
 */
#include "jobs/progress_display.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace {

using std::chrono::milliseconds;

TEST(ProgressDisplay, TextsOfEachKindOfLook) {
  // In the first row 5 of 20 MiB is 25%, and the 15 MiB left take 15s at 1 MiB/s. Without a total
  // there is neither a percentage nor a time left. The connecting and transient error rows pass a
  // rate that must not appear.
  const struct {
    ProgressView view;
    std::optional<double> rate;
    const char* text;
  } cases[] = {
      {{BG_JOB_STATE_TRANSFERRING, 5u << 20, 20u << 20, "", std::nullopt},
       1024.0 * 1024,
       "25% 5.0 MiB of 20.0 MiB, 1.0 MiB/s, 15s left"},
      {{BG_JOB_STATE_TRANSFERRING, 5u << 20, std::nullopt, "", std::nullopt},
       2048.0,
       "5.0 MiB, 2.0 KiB/s"},
      {{BG_JOB_STATE_TRANSFERRING, 100, 200, "", std::nullopt}, std::nullopt, "50% 100 B of 200 B"},
      {{BG_JOB_STATE_CONNECTING, 0, std::nullopt, "", std::nullopt}, 10.0, "Connecting: 0 B"},
      {{BG_JOB_STATE_TRANSIENT_ERROR, 10, 20, "The server is busy.", 42},
       10.0,
       "Transient Error: The server is busy. (next try in 42s)"},
      {{BG_JOB_STATE_TRANSFERRED, 20, 20, "", std::nullopt},
       std::nullopt,
       "Transferred: 100% 20 B of 20 B"},
  };
  for (const auto& c : cases) EXPECT_EQ(ProgressText(c.view, c.rate), c.text);
}

TEST(ProgressDisplay, RateIsOverTheRecentWindowAndStartsOverWhenBytesFall) {
  RateMeter meter;
  const ProgressClock::time_point start{};
  meter.Add(start, 0);
  // One sample spans no time, so there is no rate yet.
  EXPECT_FALSE(meter.BytesPerSecond());
  meter.Add(start + milliseconds(1000), 1000);
  ASSERT_TRUE(meter.BytesPerSecond());
  EXPECT_DOUBLE_EQ(*meter.BytesPerSecond(), 1000);
  // A fast start long ago no longer counts.
  for (int second = 2; second <= 20; ++second)
    meter.Add(start + milliseconds(second * 1000), 1000 + (second - 1) * 10);
  // The last count is 1190 bytes after 20 seconds, which would average 59.5 B/s from the start;
  // the recent seconds added 10 bytes each.
  EXPECT_NEAR(*meter.BytesPerSecond(), 10, 0.01);
  meter.Add(start + milliseconds(21000), 5);  // the file started over
  EXPECT_FALSE(meter.BytesPerSecond());
}

TEST(ProgressDisplay, PlainLinesComeOnAChangeOfStateOrEveryFewSeconds) {
  char* text = nullptr;
  std::size_t size = 0;
  // `text` and `size` are settled by fclose, and the buffer is then the caller's to free.
  std::FILE* out = open_memstream(&text, &size);
  ASSERT_NE(out, nullptr);
  {
    ProgressDisplay display(DisplayMode::kLines, out, "AB12CD34: ");
    const ProgressClock::time_point start{};
    ProgressView view{BG_JOB_STATE_TRANSFERRING, 10, 100, "", std::nullopt};
    display.Show(view, start);
    view.bytes_done = 20;
    display.Show(view, start + milliseconds(1000));  // too soon: nothing
    view.bytes_done = 30;
    // 70 bytes are left, which at 4 B/s is 17.5 seconds, shown as 17s.
    display.Show(view, start + ProgressDisplay::kLineInterval);
    view.state = BG_JOB_STATE_TRANSFERRED;
    view.bytes_done = 100;
    // Only a millisecond after the last line, but the state has changed, so the interval does not
    // hold this one back.
    display.Show(view, start + ProgressDisplay::kLineInterval + milliseconds(1));
  }
  std::fclose(out);
  EXPECT_EQ(std::string(text, size),
            "AB12CD34: 10% 10 B of 100 B\n"
            "AB12CD34: 30% 30 B of 100 B, 4 B/s, 17s left\n"
            "AB12CD34: Transferred: 100% 100 B of 100 B\n");
  std::free(text);
}

TEST(ProgressDisplay, TheTerminalLineIsRedrawnInPlaceWithinTheWidth) {
  // Fixes the width, so that the result does not depend on where the test runs.
  setenv("COLUMNS", "60", 1);
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* out = open_memstream(&text, &size);
  ASSERT_NE(out, nullptr);
  {
    ProgressDisplay display(DisplayMode::kTerminal, out, "");
    const ProgressClock::time_point start{};
    // The message of 80 letters is wider than the 60 columns and has to be cut.
    display.Show({BG_JOB_STATE_TRANSIENT_ERROR, 0, 100, std::string(80, 'e'), 5}, start);
    // 50 bytes in 200 ms make 250 B/s, and the 50 still to come need 0.2 seconds, shown as 0s.
    display.Show({BG_JOB_STATE_TRANSFERRING, 50, 100, "", std::nullopt}, start + milliseconds(200));
    display.Finish();
  }
  std::fclose(out);
  unsetenv("COLUMNS");
  const std::string written(text, size);
  std::free(text);
  EXPECT_EQ(written.substr(0, 1), "\r");
  EXPECT_NE(written.find("\r50% 50 B of 100 B, 250 B/s, 0s left\033[K"), std::string::npos)
      << written;
  EXPECT_EQ(written.back(), '\n');
  // 59 columns at most between the carriage return and the erase.
  for (std::size_t at = 0; (at = written.find('\r', at)) != std::string::npos; ++at) {
    // If a carriage return had no erase after it, find would give npos and the huge difference
    // would fail the check as well.
    EXPECT_LE(written.find("\033[K", at) - at - 1, 59u);
  }
}

}  // namespace
