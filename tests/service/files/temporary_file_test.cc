// The temporary file as a resume reopens it: cut to the bytes that are really there, and
// written by one transfer at a time.
#include "service/files/temporary_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/service/servers/test_files.h"

namespace {

UINT64 SizeOf(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 ? static_cast<UINT64>(status.st_size) : ~0ull;
}

// A temporary file for `local` that holds `size` bytes, its descriptor closed.
std::string MadeTemporaryFile(const std::string& local, std::size_t size) {
  std::string path;
  int fd = -1;
  EXPECT_EQ(CreateTemporaryFile(local, &path, &fd), S_OK);
  const std::string content = RandomContent(size, 3);
  EXPECT_EQ(pwrite(fd, content.data(), content.size(), 0), static_cast<ssize_t>(size));
  close(fd);
  return path;
}

// The store's count may be behind the file (bytes written after the last checkpoint) or ahead
// of it (a count that reached the disk before its data did): the file keeps the smaller, and
// never grows.
TEST(OpenTemporaryFile, KeepsTheCountedBytesThatTheFileHolds) {
  struct Case {
    std::size_t size;
    UINT64 count;
    UINT64 kept;
  };
  const Case cases[] = {{1000, 400, 400}, {400, 1000, 400}, {1000, 1000, 1000}, {0, 10, 0}};
  TemporaryDirectory directory;
  const std::string local = directory.Join("out");
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " bytes, " << c.count << " counted");
    const std::string path = MadeTemporaryFile(local, c.size);
    int fd = -1;
    UINT64 kept = 12345;
    ASSERT_EQ(OpenTemporaryFile(path, local, c.count, &fd, &kept), S_OK);
    close(fd);
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(SizeOf(path), c.kept);
    EXPECT_EQ(ReadFile(path), RandomContent(c.size, 3).substr(0, c.kept));
    ASSERT_EQ(RemoveTemporaryFile(path, local), S_OK);
  }
}

// A new temporary file is named to its record (the store) before it exists, so that no crash
// leaves a file that no record names; a record that fails leaves no file.
TEST(CreateTemporaryFile, NamesTheFileToItsRecordBeforeItExists) {
  TemporaryDirectory directory;
  const std::string local = directory.Join("out");
  std::vector<std::string> recorded;
  bool existed = false;
  std::string path;
  int fd = -1;
  auto record = [&](const std::string& name) {
    recorded.push_back(name);
    struct stat status {};
    existed = existed || lstat(name.c_str(), &status) == 0;
    return S_OK;
  };
  ASSERT_EQ(CreateTemporaryFile(local, record, &path, &fd), S_OK);
  close(fd);
  EXPECT_EQ(recorded, std::vector<std::string>{path});
  EXPECT_FALSE(existed);
  EXPECT_EQ(CreateTemporaryFile(
                local, [](const std::string&) { return E_OUTOFMEMORY; }, &path, &fd),
            E_OUTOFMEMORY);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(DirectoryEntries(directory.path()).size(), 1u);
}

// While a descriptor that CreateTemporaryFile or OpenTemporaryFile gave is open, the file is
// not opened again for writing, nor cut; once it is closed, it is.
TEST(OpenTemporaryFile, WaitsForTheWriterBeforeToCloseTheFile) {
  TemporaryDirectory directory;
  const std::string local = directory.Join("out");
  std::string path;
  int writer = -1;
  ASSERT_EQ(CreateTemporaryFile(local, &path, &writer), S_OK);
  ASSERT_EQ(pwrite(writer, "0123456789", 10, 0), 10);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "created" : "opened");
    int second = -1;
    UINT64 kept = 0;
    EXPECT_EQ(OpenTemporaryFile(path, local, 4, &second, &kept),
              HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(second, -1);
    EXPECT_EQ(SizeOf(path), 10u);
    close(writer);
    ASSERT_EQ(OpenTemporaryFile(path, local, 10, &writer, &kept), S_OK);
    EXPECT_EQ(kept, 10u);
  }
  close(writer);
}

}  // namespace
