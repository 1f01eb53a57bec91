#include "jobs/notify_command_line.h"

#include <unistd.h>

#include <climits>

std::string JoinCommandLine(const std::vector<std::string>& words) {
  std::string line;
  for (const std::string& word : words) {
    if (!line.empty()) line += ' ';
    if (!word.empty() && word.find_first_of(" \t\n\"\\'") == std::string::npos) {
      line += word;
      continue;
    }
    // As the service splits it: a run of backslashes stands for itself unless a quote
    // follows, the closing one included; then it is doubled, and a quote of the word gets
    // one more.
    line += '"';
    std::size_t backslashes = 0;
    for (const char c : word) {
      if (c == '\\') {
        ++backslashes;
      } else {
        if (c == '"') line.append(backslashes + 1, '\\');
        backslashes = 0;
      }
      line += c;
    }
    line.append(backslashes, '\\');
    line += '"';
  }
  return line;
}

std::string ThisProgram() {
  char path[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path);
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof path) return {};
  return std::string(path, static_cast<std::size_t>(length));
}
