// Sizes, rates and times as a person reads them, and text fitted into a column.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// "0 B" to "1023 B", then one decimal in binary units: "1.0 KiB", "12.5 MiB", "3.2 GiB",
// "1.0 TiB" and up, each unit from 1024 of the one before.
std::string FormatBytes(std::uint64_t bytes);

// FormatBytes of the whole bytes per second, then "/s": "2.4 MiB/s".
std::string FormatRate(double bytes_per_second);

// "45s", "3m05s", "2h03m", rounded down.
std::string FormatDuration(std::uint64_t seconds);

// The percent of `done` in `total`, rounded down, "0%" to "100%"; "100%" only when done
// reaches total (a total of 0 counts as done).
std::string FormatPercent(std::uint64_t done, std::uint64_t total);

// The longest start of `text` (UTF-8) that takes at most `width` columns, never cutting a
// character in two.
std::string CutToWidth(std::string_view text, std::size_t width);

// `text` (UTF-8) when it takes at most `width` columns (text_table.h's DisplayWidth);
// otherwise its start and its end with "..." between, together `width` columns at most, the
// end given the extra column, so that a file's name and a URL's last part stay readable.
// Never cuts a character in two. A width under 4 gives CutToWidth.
std::string ShortenMiddle(std::string_view text, std::size_t width);
