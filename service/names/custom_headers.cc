/*
 * Cuts one block of header text into lines, to judge them or to convert them to UTF-8. The
 * conversion checks nothing, so the text must have passed ValidCustomHeaders before.
 */
#include "service/names/custom_headers.h"

#include "service/text/wide_text.h"

// The views point into the caller's text, which must outlive them.
std::vector<std::u16string_view> CustomHeaderLines(std::u16string_view headers) {
  std::vector<std::u16string_view> lines;
  std::size_t start = 0;
  while (start < headers.size()) {
    std::size_t end = headers.find(u"\r\n", start);
    if (end == std::u16string_view::npos) end = headers.size();
    if (end > start) lines.push_back(headers.substr(start, end - start));
    // After a last line without CRLF this lands two past the end, and the loop stops.
    start = end + 2;
  }
  return lines;
}

bool ValidCustomHeaders(std::u16string_view headers) {
  for (std::u16string_view line : CustomHeaderLines(headers)) {
    // The count 3 puts the NUL into the set instead of ending it. CRLF pairs are already split
    // away, so a CR or LF found here stands alone.
    if (line.find_first_of(u"\r\n\0", 0, 3) != std::u16string_view::npos) return false;
    const std::size_t colon = line.find(u':');
    if (colon == 0 || colon == std::u16string_view::npos) return false;
  }
  return true;
}

std::vector<std::string> RequestHeaderLines(const std::optional<std::u16string>& headers) {
  std::vector<std::string> lines;
  if (!headers) return lines;
  for (std::u16string_view line : CustomHeaderLines(*headers)) lines.push_back(Utf16ToUtf8(line));
  return lines;
}
