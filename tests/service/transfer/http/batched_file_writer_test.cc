#include "service/transfer/http/batched_file_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include "tests/service/servers/test_files.h"

namespace {

constexpr std::size_t kBatch = BatchedFileWriter::kBatchBytes;

class BatchedFileWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = directory_.Join("file");
    fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override { close(fd_); }

  TemporaryDirectory directory_;
  std::string path_;
  int fd_ = -1;
};

TEST_F(BatchedFileWriterTest, WritesBatchesThatEndOnBatchBoundaries) {
  const std::string body = RandomContent(2 * kBatch + kBatch / 2 + 7, 1);
  BatchedFileWriter writer(fd_);
  writer.Restart(100);
  std::size_t taken = 0;
  while (taken < body.size()) {
    const std::size_t piece = std::min<std::size_t>(16 * 1024 + 3, body.size() - taken);
    ASSERT_EQ(writer.Append(body.data() + taken, piece), 0);
    taken += piece;
    EXPECT_EQ(writer.taken_end(), 100 + taken);
    if (writer.written_end() != 100) {
      EXPECT_EQ(writer.written_end() % kBatch, 0u) << "a batch ended off a boundary";
    }
  }
  EXPECT_EQ(writer.written_end(), 2 * kBatch);
  ASSERT_EQ(writer.Flush(), 0);
  EXPECT_EQ(writer.written_end(), 100 + body.size());
  EXPECT_TRUE(ReadFileRange(path_, 100, body.size() + 1) == body);
}

TEST_F(BatchedFileWriterTest, EarlyFlushKeepsLaterBatchesOnBoundaries) {
  const std::string head = RandomContent(1000, 6);
  const std::string rest = RandomContent(2 * kBatch, 7);
  BatchedFileWriter writer(fd_);
  ASSERT_EQ(writer.Append(head.data(), head.size()), 0);
  ASSERT_EQ(writer.Flush(), 0);
  ASSERT_EQ(writer.Append(rest.data(), rest.size()), 0);
  EXPECT_EQ(writer.written_end() % kBatch, 0u) << "a batch ended off a boundary";
  ASSERT_EQ(writer.Flush(), 0);
  EXPECT_TRUE(ReadFile(path_) == head + rest);
}

TEST_F(BatchedFileWriterTest, PieceLargerThanABatchIsSplit) {
  const std::string small = RandomContent(10, 2);
  const std::string large = RandomContent(2 * kBatch + 1, 3);
  BatchedFileWriter writer(fd_);
  ASSERT_EQ(writer.Append(small.data(), small.size()), 0);
  ASSERT_EQ(writer.Append(large.data(), large.size()), 0);
  EXPECT_EQ(writer.written_end(), 2 * kBatch);
  ASSERT_EQ(writer.Flush(), 0);
  EXPECT_TRUE(ReadFile(path_) == small + large);
}

TEST_F(BatchedFileWriterTest, RestartDropsWhatWasNotWritten) {
  BatchedFileWriter writer(fd_);
  const std::string first = RandomContent(1000, 4);
  ASSERT_EQ(writer.Append(first.data(), first.size()), 0);
  writer.Restart(0);
  ASSERT_EQ(writer.Flush(), 0);
  EXPECT_EQ(writer.written_end(), 0u);
  EXPECT_EQ(ReadFile(path_), "");
}

TEST_F(BatchedFileWriterTest, FailedWriteGivesItsErrorAndKeepsTheCount) {
  const int read_only = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(read_only, 0);
  BatchedFileWriter writer(read_only);
  writer.Restart(5);
  const std::string body = RandomContent(kBatch, 5);
  EXPECT_EQ(writer.Append(body.data(), body.size()), EBADF);
  EXPECT_EQ(writer.written_end(), 5u);
  close(read_only);
}

}  // namespace
