// The progress of a job that a command waits for, on standard error: one line updated in
// place on a terminal, a plain line every few seconds elsewhere, nothing when quiet.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <optional>
#include <string>
#include <utility>

#include "platform/bits.h"

using ProgressClock = std::chrono::steady_clock;

enum class DisplayMode { kTerminal, kLines, kQuiet };

// What one look at the job found.
struct ProgressView {
  BG_JOB_STATE state = BG_JOB_STATE_QUEUED;
  std::uint64_t bytes_done = 0;
  std::optional<std::uint64_t> bytes_total;  // empty while unknown
  std::string error;                         // the error's text in an error state
  std::optional<std::uint64_t> retry_in_seconds;
};

// The transfer rate over the last few seconds of samples.
class RateMeter {
 public:
  static constexpr std::chrono::seconds kWindow{5};

  void Add(ProgressClock::time_point when, std::uint64_t bytes);
  // Bytes per second between the oldest sample in the window and the newest; empty until
  // two samples a moment apart are there. Falling bytes (a file started over) start anew.
  std::optional<double> BytesPerSecond() const;

 private:
  std::deque<std::pair<ProgressClock::time_point, std::uint64_t>> samples_;
};

// "45% 12.3 MiB of 27.0 MiB, 3.4 MiB/s, 4s left"; "12.3 MiB, 3.4 MiB/s" while the size is
// unknown; the state's name first unless it is Transferring; in an error state the error's
// text and when the service tries again.
std::string ProgressText(const ProgressView& view, std::optional<double> bytes_per_second);

class ProgressDisplay {
 public:
  static constexpr std::chrono::seconds kLineInterval{5};

  // `label` starts every line ("6B29FC40: "), empty for none.
  ProgressDisplay(DisplayMode mode, std::FILE* out, std::string label);
  ~ProgressDisplay();
  ProgressDisplay(const ProgressDisplay&) = delete;
  ProgressDisplay& operator=(const ProgressDisplay&) = delete;

  // Takes one look's view: redraws the terminal line, or writes a line when the state
  // changed or kLineInterval passed since the last.
  void Show(const ProgressView& view, ProgressClock::time_point now);
  // Ends the terminal line, so that what follows starts on a line of its own.
  void Finish();

 private:
  DisplayMode mode_;
  std::FILE* out_;
  std::string label_;
  RateMeter rate_;
  bool drawn_ = false;
  std::optional<BG_JOB_STATE> last_state_;
  ProgressClock::time_point last_line_{};
};
