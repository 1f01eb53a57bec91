// The jobs as a table for a person, fitted to the terminal's width: the columns ID, STATE,
// FILES (when a job has more than one), DONE, NAME, URL and DESTINATION, one line per job
// with its first file. Fitting
// needs every row's widths first, so the table keeps the cells of each row, in one string a
// row (and nothing else of the job), and each column's widest, until it is written.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "client/job_rows.h"

class JobTable {
 public:
  static constexpr std::size_t kColumns = 7;

  // `wide`: full ids, names, URLs and paths, whatever the width.
  explicit JobTable(bool wide);

  void Add(const JobRow& row);
  bool empty() const { return rows_.empty(); }

  // The header and the rows. Unless wide, every line takes at most `columns` columns: the
  // fixed columns keep their width, and NAME, URL and DESTINATION share what is left, the
  // narrower ones whole, the others shortened in the middle alike; a width too narrow even
  // for the fixed columns cuts the lines' ends.
  std::string Render(std::size_t columns) const;

 private:
  bool wide_;
  bool several_files_ = false;
  std::size_t widths_[kColumns];   // the widest cell of each column, its header's included
  std::vector<std::string> rows_;  // each row's cells, one after another
};

// How `room` columns are shared among cells whose natural widths are `wanted`: each gets
// its natural width when all fit; otherwise the narrow ones keep theirs and the rest share
// the remainder evenly (at least 1 each).
std::vector<std::size_t> ShareWidth(const std::vector<std::size_t>& wanted, std::size_t room);
