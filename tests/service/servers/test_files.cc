/*
 * Gives tests temporary directories, repeatable content and small helpers to read, replace and
 * list files. Apart from the TemporaryDirectory constructor, which throws when it cannot make its
 * directory, the helpers report trouble through their return values.
 */
#include "tests/service/servers/test_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

TemporaryDirectory::TemporaryDirectory() {
  const char* base = getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/quillory-test-XXXXXX";
  // mkdtemp replaces the X's in place, so pattern holds the real path afterwards.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TemporaryDirectory::~TemporaryDirectory() {
  // With an error code remove_all reports failures there instead of throwing, which would end the
  // program in a destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

// Cuts each 64-bit word into bytes, lowest first: size 10 takes eight bytes of the first word and
// two of the second. The same seed gives the same bytes in every run, so a test can make the
// expected content again.
std::string RandomContent(std::size_t size, unsigned seed) {
  std::mt19937_64 generator(seed);
  std::string content(size, '\0');
  for (std::size_t i = 0; i < size; i += 8) {
    const std::uint64_t word = generator();
    for (std::size_t j = 0; j < 8 && i + j < size; ++j) {
      content[i + j] = static_cast<char>(word >> (8 * j));
    }
  }
  return content;
}

bool ReplaceFile(const std::string& path, const std::string& content) {
  // The temporary file lies beside the target, so rename stays within one directory and swaps the
  // name in one step; a reader opens either the old file or the new one.
  const std::string temporary = path + ".new";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) return false;
  }
  return rename(temporary.c_str(), path.c_str()) == 0;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

std::string ReadFileRange(const std::string& path, unsigned long long offset, std::size_t length) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string data(length, '\0');
  std::size_t got = 0;
  // pread may return less than asked for, so it continues at offset + got until length is reached,
  // the file ends or a read fails.
  while (got < length) {
    const ssize_t result =
        pread(fd, data.data() + got, length - got, static_cast<off_t>(offset + got));
    if (result <= 0) break;
    got += static_cast<std::size_t>(result);
  }
  close(fd);
  // Cuts off the zero bytes that were never filled: 100 bytes asked for at 30 before the end give
  // 30.
  data.resize(got);
  return data;
}

std::vector<std::string> DirectoryEntries(const std::string& directory) {
  std::vector<std::string> names;
  DIR* listing = opendir(directory.c_str());
  if (listing == nullptr) return names;
  while (dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(listing);
  return names;
}
