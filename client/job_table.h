// The jobs as a table for a person, fitted to the terminal's width: the columns ID, STATE,
// FILES (when a job has more than one), DONE, NAME, URL and DESTINATION, one line per job
// with its first file. Fitting needs the rows' widths first, so the table keeps the cells of
// each row, in one string a row (and nothing else of the job), and each column's widest,
// until it is rendered; a long queue is fitted to its first rows, and the rows after them
// are rendered one by one in that layout, so that what is kept does not grow with the queue.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "client/job_rows.h"

class JobTable {
 public:
  static constexpr std::size_t kColumns = 7;

  // `wide`: full ids, names, URLs and paths, whatever the width.
  explicit JobTable(bool wide);

  void Add(const JobRow& row);
  bool empty() const { return rows_.empty(); }
  std::size_t kept() const { return rows_.size(); }

  // The header and the kept rows, which it lets go of; it fixes the layout for RenderRow.
  // Unless wide, every line takes at most `columns` columns: the fixed columns keep their
  // width, and NAME, URL and DESTINATION share what is left, the narrower ones whole, the
  // others shortened in the middle alike; a width too narrow even for the fixed columns cuts
  // the lines' ends. `more_may_follow`: rows not seen yet may need what the kept ones do
  // not, so FILES is shown, STATE has room for every state, and the room that the kept rows
  // leave is shared among NAME, URL and DESTINATION.
  std::string Render(std::size_t columns, bool more_may_follow = false);

  // One row in the layout that Render fixed: a fixed cell wider than its column is kept whole
  // and pushes the rest of its line on; a shared one is shortened to its column's width.
  std::string RenderRow(const JobRow& row) const;

 private:
  using Cells = std::array<std::string, kColumns>;
  Cells CellsOf(const JobRow& row) const;
  std::string Line(const std::array<std::string_view, kColumns>& cells) const;

  bool wide_;
  bool several_files_ = false;
  std::size_t widths_[kColumns];   // the widest cell of each column, its header's included
  std::vector<std::string> rows_;  // each row's cells, one after another
  // The layout that Render fixed: the columns shown, their widths, the line's width.
  std::vector<std::size_t> shown_;
  std::vector<std::size_t> shown_widths_;
  std::size_t columns_ = 0;
};

// How `room` columns are shared among cells whose natural widths are `wanted`: each gets
// its natural width when all fit; otherwise the narrow ones keep theirs and the rest share
// the remainder evenly (at least 1 each).
std::vector<std::size_t> ShareWidth(const std::vector<std::size_t>& wanted, std::size_t room);
