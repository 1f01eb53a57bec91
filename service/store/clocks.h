// The two clocks of the service: wall-clock stamps for the job's times, and the machine's
// monotonic clock (counting suspend too) for retry and timeout deadlines, which every process
// reads alike and which a change of the wall clock does not move.
#pragma once

#include <cstdint>

#include "platform/win32/types.h"

// Now, as FILETIME ticks: 100 ns intervals since 1601-01-01 UTC.
std::uint64_t FileTimeNow();

FILETIME ToFileTime(std::uint64_t ticks);

// Nanoseconds of CLOCK_BOOTTIME.
std::int64_t MonotonicNanoseconds();

inline constexpr std::int64_t kNanosecondsPerSecond = 1'000'000'000;
inline constexpr std::int64_t kNanosecondsPerMillisecond = 1'000'000;
