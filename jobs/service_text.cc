#include "jobs/service_text.h"

#include <cstdio>

#include "client/text_table.h"
#include "client/unicode_text.h"

std::string ServiceText(const BITS::CManager& manager, HRESULT code) {
  std::u16string text;
  if (manager) manager.GetErrorDescription(code, text);
  std::string line = Utf8(text);
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  if (!line.empty()) return line;
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(code));
  return hex;
}

void ReportError(const std::string& message) {
  const std::string line = "quillory-jobs: " + Printable(message) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}
