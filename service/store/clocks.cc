/*
 * Reads the kernel's real-time and boot-time clocks and converts between 100 ns ticks since 1601,
 * nanoseconds since 1970 and monotonic readings, keeping no state between calls.
 */
#include "service/store/clocks.h"

#include <time.h>

namespace {

// Seconds from 1601-01-01 to 1970-01-01.
constexpr std::uint64_t kEpochDifferenceSeconds = 11'644'473'600ULL;

}  // namespace

std::uint64_t FileTimeNow() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // The division drops the part below one tick: 250 ns count as 2.
  return (static_cast<std::uint64_t>(now.tv_sec) + kEpochDifferenceSeconds) * 10'000'000ULL +
         static_cast<std::uint64_t>(now.tv_nsec) / 100;
}

FILETIME ToFileTime(std::uint64_t ticks) {
  // Low half first, as FILETIME declares its members: 0x100000002 becomes {2, 1}.
  return {static_cast<DWORD>(ticks & 0xFFFFFFFFu), static_cast<DWORD>(ticks >> 32)};
}

std::int64_t FileTimeToWallClock(std::uint64_t ticks) {
  constexpr std::uint64_t kEpochTicks = kEpochDifferenceSeconds * 10'000'000ULL;
  // Compared before subtracting, since the unsigned difference would wrap for earlier times; 3
  // ticks past the epoch give 300.
  return ticks <= kEpochTicks ? 0 : static_cast<std::int64_t>(ticks - kEpochTicks) * 100;
}

std::int64_t MonotonicNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * kNanosecondsPerSecond + now.tv_nsec;
}

std::int64_t WallClockNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * kNanosecondsPerSecond + now.tv_nsec;
}

std::int64_t MonotonicDeadline(std::int64_t wall) {
  // A `wall` already past gives a reading already past, by the same distance.
  return MonotonicNanoseconds() + (wall - WallClockNanoseconds());
}
