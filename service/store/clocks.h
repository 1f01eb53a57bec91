// The clocks of the service: wall-clock stamps for the job's times and for the deadlines kept
// in the store (retry, no progress), which mean the same after a restart, a reboot or on
// another machine that shares the store; and the machine's monotonic clock (counting suspend
// too) for the waits and intervals of one process, which a change of the wall clock does not
// move.
#pragma once

#include <cstdint>

#include "platform/win32/types.h"

// Now, as FILETIME ticks: 100 ns intervals since 1601-01-01 UTC.
std::uint64_t FileTimeNow();

FILETIME ToFileTime(std::uint64_t ticks);

// FILETIME ticks as wall-clock nanoseconds since 1970 (WallClockNanoseconds); 0 for 1970
// and before.
std::int64_t FileTimeToWallClock(std::uint64_t ticks);

// Nanoseconds of CLOCK_BOOTTIME.
std::int64_t MonotonicNanoseconds();

// Nanoseconds since 1970-01-01 UTC (CLOCK_REALTIME), the unit of the store's deadlines.
std::int64_t WallClockNanoseconds();

// The MonotonicNanoseconds() reading at which the wall clock will read `wall`, as far as the
// two clocks' present difference tells: for waiting on a stored deadline.
std::int64_t MonotonicDeadline(std::int64_t wall);

inline constexpr std::int64_t kNanosecondsPerSecond = 1'000'000'000;
inline constexpr std::int64_t kNanosecondsPerMillisecond = 1'000'000;
