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
constexpr std::size_t kFilesColumn = 2;
constexpr std::size_t kSharedColumns = 3;  // NAME, URL and DESTINATION share what is left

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
  several_files_ = several_files_ || row.files_total > 1;
  const FileRow none;
  const FileRow& first = row.files.empty() ? none : row.files.front();
  rows_.push_back({wide_ ? RegistryJobId(row.id) : ShortJobId(row.id), JobStateText(row.state),
                   std::to_string(row.files_done) + "/" + std::to_string(row.files_total),
                   Done(row), Printable(row.name), Printable(first.url),
                   Printable(first.destination)});
}

std::string JobTable::Render(std::size_t columns) const {
  // FILES only says something when a job has more than one.
  std::vector<std::size_t> shown;
  for (std::size_t column = 0; column < kHeaders.size(); ++column) {
    if (column != kFilesColumn || several_files_) shown.push_back(column);
  }
  std::vector<std::size_t> widths(shown.size());
  for (std::size_t at = 0; at < shown.size(); ++at) {
    widths[at] = DisplayWidth(kHeaders[shown[at]]);
    for (const auto& row : rows_) widths[at] = std::max(widths[at], DisplayWidth(row[shown[at]]));
  }
  const std::size_t first_shared = shown.size() - kSharedColumns;
  if (!wide_) {
    std::size_t fixed = kGap * (shown.size() - 1);
    for (std::size_t at = 0; at < first_shared; ++at) fixed += widths[at];
    const std::size_t room = columns > fixed ? columns - fixed : kSharedColumns;
    const std::vector<std::size_t> shared = ShareWidth(
        {widths.begin() + static_cast<std::ptrdiff_t>(first_shared), widths.end()}, room);
    std::copy(shared.begin(), shared.end(),
              widths.begin() + static_cast<std::ptrdiff_t>(first_shared));
  }
  std::string text;
  const auto write = [&](const std::vector<std::string>& cells) {
    std::string line;
    for (std::size_t at = 0; at < shown.size(); ++at) {
      const std::string& full = cells[shown[at]];
      const std::string cell = wide_ ? full : ShortenMiddle(full, widths[at]);
      line += cell;
      if (at + 1 < shown.size()) line.append(widths[at] - DisplayWidth(cell) + kGap, ' ');
    }
    // Narrower than the fixed columns: the end of the line goes, as a terminal would wrap it.
    if (!wide_ && DisplayWidth(line) > columns) line = CutToWidth(line, columns);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    text += line + "\n";
  };
  write(kHeaders);
  for (const auto& row : rows_) write(row);
  return text;
}
