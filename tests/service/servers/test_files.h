// Files and directories of the service's tests.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it at destruction.
class TemporaryDirectory {
 public:
  TemporaryDirectory();
  ~TemporaryDirectory();
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

  const std::string& path() const { return path_; }
  std::string Join(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// `size` bytes that differ for each seed and show any shift or splice of a range.
std::string RandomContent(std::size_t size, unsigned seed);

// Writes a new file at `path` and renames it over the old one, so that a server sees a new
// version (new inode, new modification time). False on failure.
bool ReplaceFile(const std::string& path, const std::string& content);

// The whole file, or an empty string when it cannot be read.
std::string ReadFile(const std::string& path);

// Reads `length` bytes at `offset`; shorter when the file ends first.
std::string ReadFileRange(const std::string& path, unsigned long long offset, std::size_t length);

// The names in `directory`, hidden ones included, in no particular order; empty when it
// cannot be read.
std::vector<std::string> DirectoryEntries(const std::string& directory);
