#include "client/job_table.h"

#include <algorithm>
#include <numeric>

#include "client/job_id_text.h"
#include "client/text_format.h"
#include "client/text_table.h"

namespace {

constexpr std::size_t kGap = 2;
const std::vector<std::string> kHeaders = {"ID",   "STATE", "FILES",      "DONE",
                                           "NAME", "URL",   "DESTINATION"};
constexpr std::size_t kFirstShared = 4;  // NAME, URL and DESTINATION share what is left

std::string Done(const JobRow& row) {
  if (row.bytes_total) return FormatPercent(row.bytes_done, *row.bytes_total);
  return FormatBytes(row.bytes_done);
}

}  // namespace

std::vector<std::size_t> ShareWidth(const std::vector<std::size_t>& wanted, std::size_t room) {
  if (std::accumulate(wanted.begin(), wanted.end(), std::size_t{0}) <= room) return wanted;
  std::vector<std::size_t> order(wanted.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return wanted[a] < wanted[b]; });
  std::vector<std::size_t> given(wanted.size(), 1);
  std::size_t left = room;
  for (std::size_t i = 0; i < order.size(); ++i) {
    const std::size_t share = std::max<std::size_t>(left / (order.size() - i), 1);
    given[order[i]] = std::max<std::size_t>(std::min(wanted[order[i]], share), 1);
    left -= std::min(left, given[order[i]]);
  }
  return given;
}

JobTable::JobTable(bool wide) : wide_(wide) {}

void JobTable::Add(const JobRow& row) {
  const FileRow none;
  const FileRow& first = row.files.empty() ? none : row.files.front();
  rows_.push_back({wide_ ? JobIdText(row.id) : ShortJobId(row.id), JobStateText(row.state),
                   std::to_string(row.files_done) + "/" + std::to_string(row.files_total),
                   Done(row), Printable(row.name), Printable(first.url),
                   Printable(first.destination)});
}

std::string JobTable::Render(std::size_t columns) const {
  std::vector<std::size_t> widths(kHeaders.size());
  for (std::size_t column = 0; column < kHeaders.size(); ++column) {
    widths[column] = DisplayWidth(kHeaders[column]);
    for (const auto& row : rows_)
      widths[column] = std::max(widths[column], DisplayWidth(row[column]));
  }
  if (!wide_) {
    std::size_t fixed = kGap * (kHeaders.size() - 1);
    for (std::size_t column = 0; column < kFirstShared; ++column) fixed += widths[column];
    const std::size_t room = columns > fixed ? columns - fixed : kHeaders.size() - kFirstShared;
    const std::vector<std::size_t> shared =
        ShareWidth({widths.begin() + kFirstShared, widths.end()}, room);
    std::copy(shared.begin(), shared.end(), widths.begin() + kFirstShared);
  }
  std::string text;
  const auto write = [&](const std::vector<std::string>& cells) {
    std::string line;
    for (std::size_t column = 0; column < cells.size(); ++column) {
      const std::string cell = wide_ ? cells[column] : ShortenMiddle(cells[column], widths[column]);
      line += cell;
      if (column + 1 < cells.size()) line.append(widths[column] - DisplayWidth(cell) + kGap, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    text += line + "\n";
  };
  write(kHeaders);
  for (const auto& row : rows_) write(row);
  return text;
}
