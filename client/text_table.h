// Columns of UTF-8 text lined up for a terminal, by the columns each character takes there.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// The columns a terminal gives `text` (UTF-8), as the C library's UTF-8 locale counts them:
// 2 for a wide or full-width character (CJK, most emoji), 0 for a combining mark or other
// zero-width character, 1 for the rest. Where the system has no UTF-8 locale, each code
// point counts 1. A byte that is not part of valid UTF-8 counts 1.
std::size_t DisplayWidth(std::string_view text);

// `text` with each control character (C0, DEL, C1) and each byte that is not UTF-8 shown as
// '?', as ls(1) shows them, so that a name can neither break a line nor send the terminal an
// escape sequence.
std::string Printable(std::string_view text);

class TextTable {
 public:
  explicit TextTable(std::vector<std::string> headers);

  // One line of cells, each made Printable; missing cells at the end are empty.
  void AddRow(std::vector<std::string> cells);

  // The header line, then one line per row. Each column is as wide as its widest cell, two
  // blanks apart; the last column is not padded and no line ends in blanks.
  std::string Render() const;

 private:
  std::vector<std::vector<std::string>> lines_;  // the headers first
};
