/*
 * Lays jobs out as lines of text in columns. Add turns a row into cells, widens the columns to
 * hold them and keeps the cells joined in one string. Render then chooses the columns and their
 * final widths, writes the header and the kept rows, and lets the rows go. RenderRow writes a
 * later row in the same layout, so it needs a Render before it: Line, which both use, reads the
 * columns and widths that Render stored.
 */
#include "client/job_table.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <numeric>
#include <string_view>

#include "client/job_id_text.h"
#include "client/text_format.h"
#include "client/text_table.h"

namespace {

constexpr std::size_t kGap = 2;
constexpr std::string_view kHeaders[JobTable::kColumns] = {"ID",   "STATE", "FILES",      "DONE",
                                                           "NAME", "URL",   "DESTINATION"};
// Between the cells of a kept row: no cell holds one, each being Printable or made here.
constexpr char kCellEnd = '\0';
constexpr std::size_t kStateColumn = 1;
constexpr std::size_t kFilesColumn = 2;
// These must stay the last columns of kHeaders, since Render and Line find the first of them by
// counting back from the end.
constexpr std::size_t kSharedColumns = 3;  // NAME, URL and DESTINATION share what is left

std::string Done(const JobRow& row) {
  if (row.bytes_total) return FormatPercent(row.bytes_done, *row.bytes_total);
  return FormatBytes(row.bytes_done);
}

}  // namespace

// Goes from the narrowest cell to the widest, so that what a narrow one leaves over raises the
// share of those after it. For {10, 50, 40} in 60 columns, 10 takes 10 of its share of 20, then 40
// and 50 get 25 each of the remaining 50: {10, 25, 25}.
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
    // The minimum of 1 can exceed what is left, as with three cells in 2 columns; the inner min
    // keeps the unsigned subtraction from wrapping.
    left -= std::min(left, given[order[i]]);
  }
  return given;
}

JobTable::JobTable(bool wide) : wide_(wide) {
  for (std::size_t column = 0; column < kColumns; ++column) {
    widths_[column] = DisplayWidth(kHeaders[column]);
  }
}

JobTable::Cells JobTable::CellsOf(const JobRow& row) const {
  // Stands in for the first file of a job without files, whose URL and DESTINATION cells are then
  // empty.
  const FileRow none;
  const FileRow& first = row.files.empty() ? none : row.files.front();
  return {wide_ ? RegistryJobId(row.id) : ShortJobId(row.id),
          JobStateText(row.state),
          std::to_string(row.files_done) + "/" + std::to_string(row.files_total),
          Done(row),
          Printable(row.name),
          Printable(first.url),
          Printable(first.destination)};
}

void JobTable::Add(const JobRow& row) {
  // Uses the total from the job's progress, as row.files may have been limited to a single file.
  several_files_ = several_files_ || row.files_total > 1;
  const Cells cells = CellsOf(row);
  std::string joined;
  for (std::size_t column = 0; column < kColumns; ++column) {
    widths_[column] = std::max(widths_[column], DisplayWidth(cells[column]));
    if (column > 0) joined += kCellEnd;
    joined += cells[column];
  }
  rows_.push_back(std::move(joined));
}

std::string JobTable::Render(std::size_t columns, bool more_may_follow) {
  if (more_may_follow) {
    several_files_ = true;
    // Relies on the job states being consecutive values from QUEUED to CANCELLED.
    for (int state = BG_JOB_STATE_QUEUED; state <= BG_JOB_STATE_CANCELLED; ++state) {
      widths_[kStateColumn] = std::max(
          widths_[kStateColumn], DisplayWidth(JobStateText(static_cast<BG_JOB_STATE>(state))));
    }
  }
  columns_ = columns;
  // FILES only says something when a job has more than one.
  shown_.clear();
  for (std::size_t column = 0; column < kColumns; ++column) {
    if (column != kFilesColumn || several_files_) shown_.push_back(column);
  }
  shown_widths_.resize(shown_.size());
  for (std::size_t at = 0; at < shown_.size(); ++at) shown_widths_[at] = widths_[shown_[at]];
  const std::size_t first_shared = shown_.size() - kSharedColumns;
  if (!wide_) {
    // With ID, STATE and DONE 10, 12 and 5 wide and FILES hidden, six columns have five gaps: 27 +
    // 10 = 37 are fixed, and a width of 80 leaves 43 to share.
    std::size_t fixed = kGap * (shown_.size() - 1);
    for (std::size_t at = 0; at < first_shared; ++at) fixed += shown_widths_[at];
    // When nothing is left, each shared column still gets one column, and Line cuts the overlong
    // result.
    const std::size_t room = columns > fixed ? columns - fixed : kSharedColumns;
    const std::vector<std::size_t> shared = ShareWidth(
        {shown_widths_.begin() + static_cast<std::ptrdiff_t>(first_shared), shown_widths_.end()},
        room);
    std::copy(shared.begin(), shared.end(),
              shown_widths_.begin() + static_cast<std::ptrdiff_t>(first_shared));
    // The room that the kept rows leave goes to the rows after them, shared alike.
    const std::size_t used = std::accumulate(shared.begin(), shared.end(), std::size_t{0});
    if (more_may_follow && room > used) {
      for (std::size_t at = first_shared; at < shown_.size(); ++at) {
        // Rounded down, so the line can't outgrow its width: 10 spare columns give 3 to each, and
        // one stays unused.
        shown_widths_[at] += (room - used) / kSharedColumns;
      }
    }
  }
  std::array<std::string_view, kColumns> cells;
  std::copy(std::begin(kHeaders), std::end(kHeaders), cells.begin());
  std::string text = Line(cells);
  for (const std::string& row : rows_) {
    std::string_view rest = row;
    for (std::string_view& cell : cells) {
      // The last cell has no separator after it, so find gives npos and the cell runs to the end
      // of the string.
      const std::size_t end = std::min(rest.find(kCellEnd), rest.size());
      cell = rest.substr(0, end);
      rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    text += Line(cells);
  }
  // The swap frees the memory as well, which clear() would not. The cells above are views into
  // these strings, so the text must be built first.
  std::vector<std::string>().swap(rows_);
  return text;
}

std::string JobTable::RenderRow(const JobRow& row) const {
  const Cells cells = CellsOf(row);
  std::array<std::string_view, kColumns> views;
  std::copy(cells.begin(), cells.end(), views.begin());
  return Line(views);
}

std::string JobTable::Line(const std::array<std::string_view, kColumns>& cells) const {
  const std::size_t first_shared = shown_.size() - kSharedColumns;
  std::string line;
  for (std::size_t at = 0; at < shown_.size(); ++at) {
    const std::string_view full = cells[shown_[at]];
    const std::string cell =
        wide_ || at < first_shared ? std::string(full) : ShortenMiddle(full, shown_widths_[at]);
    line += cell;
    const std::size_t width = DisplayWidth(cell);
    if (at + 1 < shown_.size()) {
      // A cell of 5 in a column of 12 is followed by 7 + 2 spaces, one wider than its column by
      // the gap alone.
      line.append((shown_widths_[at] > width ? shown_widths_[at] - width : 0) + kGap, ' ');
    }
  }
  // Narrower than the fixed columns: the end of the line goes, as a terminal would wrap it.
  if (!wide_ && DisplayWidth(line) > columns_) line = CutToWidth(line, columns_);
  while (!line.empty() && line.back() == ' ') line.pop_back();
  line += '\n';
  return line;
}
