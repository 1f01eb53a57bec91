#include "client/text_table.h"

#include <locale.h>
#include <wchar.h>

#include <algorithm>
#include <utility>

namespace {

constexpr std::size_t kColumnGap = 2;

struct Utf8Form {
  unsigned char mask;
  unsigned char lead;
  std::size_t length;
  long minimum;  // smaller values in this form are overlong
};
constexpr Utf8Form kUtf8Forms[] = {
    {0x80, 0x00, 1, 0}, {0xE0, 0xC0, 2, 0x80}, {0xF0, 0xE0, 3, 0x800}, {0xF8, 0xF0, 4, 0x10000}};

// The code point of the well-formed sequence of `form` at the start of `text`; -1 when it is
// not one.
long DecodeAs(const Utf8Form& form, std::string_view text) {
  if (text.size() < form.length) return -1;
  long code = static_cast<unsigned char>(text[0]) & static_cast<unsigned char>(~form.mask);
  for (std::size_t i = 1; i < form.length; ++i) {
    const auto next = static_cast<unsigned char>(text[i]);
    if ((next & 0xC0) != 0x80) return -1;
    code = (code << 6) | (next & 0x3F);
  }
  if (code < form.minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return -1;
  return code;
}

// The code point starting at text[*at], advancing *at past it; -1, one byte consumed, for a
// byte that does not start a well-formed sequence.
long NextCodePoint(std::string_view text, std::size_t* at) {
  const auto lead = static_cast<unsigned char>(text[*at]);
  for (const Utf8Form& form : kUtf8Forms) {
    if ((lead & form.mask) != form.lead) continue;
    const long code = DecodeAs(form, text.substr(*at));
    if (code >= 0) {
      *at += form.length;
      return code;
    }
    break;
  }
  ++*at;
  return -1;
}

bool IsControl(long code) { return code < 0x20 || (code >= 0x7F && code < 0xA0); }

int CodePointWidth(long code) {
  if (code >= 0 && code < 0x80) return 1;
  // The C library's width tables, through a locale of this thread alone: the process's own
  // locale stays as it is.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  if (code < 0 || utf8 == locale_t{}) return 1;
  const locale_t previous = uselocale(utf8);
  const int width = wcwidth(static_cast<wchar_t>(code));
  uselocale(previous);
  // Not printable (unassigned, say): terminals show something one column wide.
  return width < 0 ? 1 : width;
}

}  // namespace

std::size_t DisplayWidth(std::string_view text) {
  std::size_t width = 0;
  for (std::size_t at = 0; at < text.size();) {
    // ASCII, most of every listing, takes a column a byte without the decoding.
    if (static_cast<unsigned char>(text[at]) < 0x80) {
      ++width;
      ++at;
      continue;
    }
    width += CodePointWidth(NextCodePoint(text, &at));
  }
  return width;
}

std::string Printable(std::string_view text) {
  std::string printable;
  printable.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    // A run of printable ASCII goes in whole.
    std::size_t end = at;
    while (end < text.size() && static_cast<unsigned char>(text[end]) >= 0x20 &&
           static_cast<unsigned char>(text[end]) < 0x7F) {
      ++end;
    }
    if (end > at) {
      printable.append(text.substr(at, end - at));
      at = end;
      continue;
    }
    const std::size_t start = at;
    const long code = NextCodePoint(text, &at);
    if (code < 0 || IsControl(code)) {
      printable += '?';
    } else {
      printable.append(text.substr(start, at - start));
    }
  }
  return printable;
}

TextTable::TextTable(std::vector<std::string> headers) { lines_.push_back(std::move(headers)); }

void TextTable::AddRow(std::vector<std::string> cells) {
  for (std::string& cell : cells) cell = Printable(cell);
  cells.resize(std::max(cells.size(), lines_.front().size()));
  lines_.push_back(std::move(cells));
}

std::string TextTable::Render() const {
  std::vector<std::size_t> widths;
  for (const auto& line : lines_) {
    widths.resize(std::max(widths.size(), line.size()));
    for (std::size_t column = 0; column < line.size(); ++column) {
      widths[column] = std::max(widths[column], DisplayWidth(line[column]));
    }
  }
  std::string text;
  for (const auto& line : lines_) {
    std::string rendered;
    for (std::size_t column = 0; column < line.size(); ++column) {
      if (column > 0) {
        const std::size_t previous = DisplayWidth(line[column - 1]);
        rendered.append(widths[column - 1] - previous + kColumnGap, ' ');
      }
      rendered += line[column];
    }
    while (!rendered.empty() && rendered.back() == ' ') rendered.pop_back();
    text += rendered + "\n";
  }
  return text;
}
