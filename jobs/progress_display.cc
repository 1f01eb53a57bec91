#include "jobs/progress_display.h"

#include <unistd.h>

#include "client/job_listing.h"
#include "client/job_rows.h"
#include "client/text_format.h"
#include "client/text_table.h"

void RateMeter::Add(ProgressClock::time_point when, std::uint64_t bytes) {
  if (!samples_.empty() && bytes < samples_.back().second) samples_.clear();
  samples_.emplace_back(when, bytes);
  while (samples_.size() > 2 && when - samples_[1].first >= kWindow) samples_.pop_front();
}

std::optional<double> RateMeter::BytesPerSecond() const {
  if (samples_.size() < 2) return std::nullopt;
  const std::chrono::duration<double> span = samples_.back().first - samples_.front().first;
  if (span.count() < 0.1) return std::nullopt;
  return static_cast<double>(samples_.back().second - samples_.front().second) / span.count();
}

std::string ProgressText(const ProgressView& view, std::optional<double> bytes_per_second) {
  std::string text;
  if (view.state != BG_JOB_STATE_TRANSFERRING) text = JobStateText(view.state) + ": ";
  if (!view.error.empty()) {
    text += view.error;
    if (view.retry_in_seconds)
      text += " (next try in " + FormatDuration(*view.retry_in_seconds) + ")";
    return text;
  }
  if (view.bytes_total) {
    text += FormatPercent(view.bytes_done, *view.bytes_total) + " " + FormatBytes(view.bytes_done) +
            " of " + FormatBytes(*view.bytes_total);
  } else {
    text += FormatBytes(view.bytes_done);
  }
  if (view.state == BG_JOB_STATE_TRANSFERRING && bytes_per_second) {
    text += ", " + FormatRate(*bytes_per_second);
    if (view.bytes_total && *bytes_per_second >= 1 && view.bytes_done < *view.bytes_total) {
      const double left =
          static_cast<double>(*view.bytes_total - view.bytes_done) / *bytes_per_second;
      text += ", " + FormatDuration(static_cast<std::uint64_t>(left)) + " left";
    }
  }
  return text;
}

ProgressDisplay::ProgressDisplay(DisplayMode mode, std::FILE* out, std::string label)
    : mode_(mode), out_(out), label_(std::move(label)) {}

ProgressDisplay::~ProgressDisplay() { Finish(); }

void ProgressDisplay::Show(const ProgressView& view, ProgressClock::time_point now) {
  if (mode_ == DisplayMode::kQuiet) return;
  rate_.Add(now, view.bytes_done);
  const std::string text = Printable(label_ + ProgressText(view, rate_.BytesPerSecond()));
  if (mode_ == DisplayMode::kTerminal) {
    // One column short of the width, so that the cursor never wraps to a new line.
    const std::size_t columns = TerminalColumns(fileno(out_));
    const std::string line = ShortenMiddle(text, columns > 1 ? columns - 1 : 1);
    std::fprintf(out_, "\r%s\033[K", line.c_str());
    std::fflush(out_);
    drawn_ = true;
    return;
  }
  if (last_state_ == view.state && now - last_line_ < kLineInterval) return;
  last_state_ = view.state;
  last_line_ = now;
  std::fprintf(out_, "%s\n", text.c_str());
  std::fflush(out_);
}

void ProgressDisplay::Finish() {
  if (!drawn_) return;
  std::fputc('\n', out_);
  std::fflush(out_);
  drawn_ = false;
}
