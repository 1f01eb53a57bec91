#include "client/text_format.h"

#include <cstdio>
#include <vector>

#include "client/text_table.h"

namespace {

constexpr char kEllipsis[] = "...";
constexpr std::size_t kEllipsisWidth = 3;

// The pieces of `text` one character (code point) each, with their widths.
struct Piece {
  std::string_view bytes;
  std::size_t width;
};

std::vector<Piece> Characters(std::string_view text) {
  std::vector<Piece> pieces;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t length = 1;
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead >= 0xF0) {
      length = 4;
    } else if (lead >= 0xE0) {
      length = 3;
    } else if (lead >= 0xC0) {
      length = 2;
    }
    // A truncated or broken sequence is taken a byte at a time, as DisplayWidth counts it.
    for (std::size_t i = 1; i < length; ++i) {
      if (at + i >= text.size() || (static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80) {
        length = 1;
        break;
      }
    }
    const std::string_view piece = text.substr(at, length);
    pieces.push_back({piece, DisplayWidth(piece)});
    at += length;
  }
  return pieces;
}

// Every character of ASCII text takes one byte and one column, so it is cut by its bytes.
bool IsAscii(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

std::string FormatBytes(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double value = static_cast<double>(bytes) / 1024;
  std::size_t unit = 0;
  // 1023.96 would print as "1024.0": it is the next unit's 1.0 by then.
  while (value >= 1023.95 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  return text;
}

std::string FormatRate(double bytes_per_second) {
  if (!(bytes_per_second > 0)) bytes_per_second = 0;
  if (bytes_per_second > 1.8e19) bytes_per_second = 1.8e19;
  return FormatBytes(static_cast<std::uint64_t>(bytes_per_second)) + "/s";
}

std::string FormatDuration(std::uint64_t seconds) {
  char text[32];
  if (seconds < 60) {
    std::snprintf(text, sizeof text, "%llus", static_cast<unsigned long long>(seconds));
  } else if (seconds < 3600) {
    std::snprintf(text, sizeof text, "%llum%02llus", static_cast<unsigned long long>(seconds / 60),
                  static_cast<unsigned long long>(seconds % 60));
  } else {
    std::snprintf(text, sizeof text, "%lluh%02llum",
                  static_cast<unsigned long long>(seconds / 3600),
                  static_cast<unsigned long long>(seconds / 60 % 60));
  }
  return text;
}

std::string FormatPercent(std::uint64_t done, std::uint64_t total) {
  if (total == 0 || done >= total) return "100%";
  // In long double, so that sizes near 2^64 neither overflow nor round up to 100.
  const auto percent = static_cast<unsigned>(static_cast<long double>(done) * 100 / total);
  return std::to_string(percent < 100 ? percent : 99) + "%";
}

std::string CutToWidth(std::string_view text, std::size_t width) {
  if (IsAscii(text)) return std::string(text.substr(0, width));
  std::string start;
  std::size_t used = 0;
  for (const Piece& piece : Characters(text)) {
    if (used + piece.width > width) break;
    start += piece.bytes;
    used += piece.width;
  }
  return start;
}

std::string ShortenMiddle(std::string_view text, std::size_t width) {
  if (DisplayWidth(text) <= width) return std::string(text);
  if (width <= kEllipsisWidth) return CutToWidth(text, width);
  const std::size_t room = width - kEllipsisWidth;
  if (IsAscii(text)) {
    const std::size_t tail_room = room - room / 2;
    std::string shortened(text.substr(0, room / 2));
    shortened += kEllipsis;
    shortened += text.substr(text.size() - tail_room);
    return shortened;
  }
  const std::vector<Piece> pieces = Characters(text);
  const std::size_t head_room = room / 2;
  const std::size_t tail_room = room - head_room;
  std::string head;
  std::size_t used = 0;
  std::size_t first = 0;
  for (; first < pieces.size() && used + pieces[first].width <= head_room; ++first) {
    head += pieces[first].bytes;
    used += pieces[first].width;
  }
  std::size_t last = pieces.size();
  std::size_t tail_used = 0;
  // The head's unused column (a wide character that did not fit) goes to the tail.
  const std::size_t tail_limit = tail_room + (head_room - used);
  while (last > first && tail_used + pieces[last - 1].width <= tail_limit) {
    --last;
    tail_used += pieces[last].width;
  }
  std::string tail;
  for (std::size_t i = last; i < pieces.size(); ++i) tail += pieces[i].bytes;
  return head + kEllipsis + tail;
}
