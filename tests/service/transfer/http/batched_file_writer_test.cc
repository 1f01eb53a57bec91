#include "service/transfer/http/batched_file_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include "tests/service/servers/private_mounts.h"
#include "tests/service/servers/test_files.h"

namespace {

constexpr std::size_t kBatch = BatchedFileWriter::kBatchBytes;
constexpr long kTmpfsMagic = 0x01021994;

struct stat Status(int fd) {
  struct stat status {};
  EXPECT_EQ(fstat(fd, &status), 0);
  return status;
}

// Bytes of disk (or memory) that the file system holds for the file.
std::uint64_t AllocatedBytes(int fd) {
  return static_cast<std::uint64_t>(Status(fd).st_blocks) * 512;
}

// Hands `body` to `writer`, which writes into `fd`, in pieces of `piece` bytes from one
// buffer that is scribbled over after each call, as libcurl reuses its receive buffer: a
// writer that kept a pointer into a piece instead of writing or copying it would write the
// scribbles. Checks that every write ended on a batch boundary and that the file never
// reaches past what was written. Returns false when an Append failed.
bool AppendInPieces(BatchedFileWriter& writer, int fd, const std::string& body, std::size_t piece) {
  std::vector<char> buffer(piece);
  for (std::size_t taken = 0; taken < body.size();) {
    const std::size_t size = std::min(piece, body.size() - taken);
    std::copy_n(body.data() + taken, size, buffer.data());
    const std::uint64_t written_before = writer.written_end();
    if (writer.Append(buffer.data(), size) != 0) return false;
    std::fill(buffer.begin(), buffer.end(), '\x5a');
    taken += size;
    if (writer.written_end() != written_before) {
      EXPECT_EQ(writer.written_end() % kBatch, 0u) << "a write ended off a batch boundary";
    }
    EXPECT_EQ(writer.taken_end() - writer.written_end(), writer.taken_end() % kBatch)
        << "more than the edge is held";
    EXPECT_EQ(static_cast<std::uint64_t>(Status(fd).st_size), writer.written_end())
        << "the file shows bytes that were not written";
  }
  return true;
}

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

struct PieceCase {
  const char* name;
  std::uint64_t offset;  // where the body starts in the file
  std::size_t size;
  std::size_t piece;
};

class BatchedFileWriterPieceTest : public BatchedFileWriterTest,
                                   public ::testing::WithParamInterface<PieceCase> {};

// Through both ways of writing: into blocks reserved ahead (a body of known length) and
// into blocks allocated as written (unknown length).
TEST_P(BatchedFileWriterPieceTest, FileHoldsTheBodyExactly) {
  const PieceCase& test = GetParam();
  for (const bool known_length : {true, false}) {
    SCOPED_TRACE(known_length ? "known length" : "unknown length");
    ASSERT_EQ(ftruncate(fd_, 0), 0);
    const std::string before = RandomContent(static_cast<std::size_t>(test.offset), 11);
    ASSERT_EQ(pwrite(fd_, before.data(), before.size(), 0), static_cast<ssize_t>(before.size()));
    const std::string body = RandomContent(test.size, 12);
    BatchedFileWriter writer(fd_);
    writer.Restart(test.offset, known_length ? std::optional<std::uint64_t>(test.offset + test.size)
                                             : std::nullopt);
    ASSERT_TRUE(AppendInPieces(writer, fd_, body, test.piece));
    ASSERT_EQ(writer.Flush(), 0);
    EXPECT_EQ(writer.written_end(), test.offset + test.size);
    EXPECT_TRUE(ReadFile(path_) == before + body);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Pieces, BatchedFileWriterPieceTest,
    ::testing::Values(
        // libcurl's receive buffer over plain HTTP: most pieces hold whole batches.
        PieceCase{"WholeBatchesInLargePieces", 0, 8 * kBatch, 2 * kBatch},
        PieceCase{"LargePiecesOffTheBoundaries", 0, 8 * kBatch + 5, 2 * kBatch - 300},
        PieceCase{"OneByteShortOfABatch", 0, kBatch - 1, 2 * kBatch},
        PieceCase{"OneBytePastABatch", 0, kBatch + 1, 2 * kBatch},
        PieceCase{"ShorterThanAPage", 0, 100, 2 * kBatch},
        PieceCase{"OnePieceOfManyBatches", 0, 5 * kBatch + 7, 6 * kBatch},
        // TLS records: many pieces to a batch.
        PieceCase{"SmallPieces", 0, 3 * kBatch + 11, 16 * 1024 + 3},
        PieceCase{"ResumedOffAPage", 4097, 3 * kBatch + 5, 2 * kBatch},
        PieceCase{"ResumedOneByteShortOfABatch", kBatch - 1, 2 * kBatch, 2 * kBatch - 1}),
    [](const ::testing::TestParamInfo<PieceCase>& piece_case) { return piece_case.param.name; });

// More than the write-behind keeps in flight, so that pages are written back and dropped
// while later batches arrive, on the disk's file system and on tmpfs, which writes nothing
// back.
TEST_F(BatchedFileWriterTest, DroppedPagesLeaveTheFileWhole) {
  std::vector<std::string> directories = {directory_.path()};
  struct statfs shm {};
  if (statfs("/dev/shm", &shm) == 0 && static_cast<long>(shm.f_type) == kTmpfsMagic) {
    directories.push_back("/dev/shm");
  }
  const std::string body = RandomContent(24u << 20, 13);
  for (const std::string& directory : directories) {
    SCOPED_TRACE(directory);
    const std::string path = directory + "/batched-file-writer-" + std::to_string(getpid());
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    BatchedFileWriter writer(fd);
    writer.Restart(0, body.size());
    EXPECT_TRUE(AppendInPieces(writer, fd, body, 2 * kBatch - 100));
    EXPECT_EQ(writer.Flush(), 0);
    close(fd);
    EXPECT_TRUE(ReadFile(path) == body);
    unlink(path.c_str());
  }
}

// A step ahead of the data and no further than the body's end, and never past the file's
// size: a process killed at any moment leaves received bytes only.
TEST_F(BatchedFileWriterTest, ReservesBlocksAheadOfTheDataUpToTheBodysEnd) {
  constexpr std::uint64_t kStep = BlockReservation::kStepBytes;
  const std::string body = RandomContent(kBatch, 16);
  BatchedFileWriter writer(fd_);
  writer.Restart(0, 4 * kStep);
  ASSERT_EQ(writer.Append(body.data(), body.size()), 0);
  EXPECT_EQ(Status(fd_).st_size, static_cast<off_t>(kBatch));
  EXPECT_GE(AllocatedBytes(fd_), kBatch + kStep) << "no step reserved ahead";
  EXPECT_LT(AllocatedBytes(fd_), 2 * kStep) << "reserved far past a step";

  // A short body: no block past its end.
  ASSERT_EQ(ftruncate(fd_, 0), 0);
  writer.Restart(0, 3 * kBatch);
  ASSERT_EQ(writer.Append(body.data(), body.size()), 0);
  EXPECT_LE(AllocatedBytes(fd_), 3 * kBatch + kBatch) << "reserved past the body's end";

  // Unknown length: nothing past the data.
  ASSERT_EQ(ftruncate(fd_, 0), 0);
  writer.Restart(0);
  ASSERT_EQ(writer.Append(body.data(), body.size()), 0);
  EXPECT_LE(AllocatedBytes(fd_), 2 * kBatch) << "reserved for a body of unknown length";
}

// ramfs keeps files in memory and reserves nothing: the writes go on without a reservation.
TEST(BatchedFileWriterReservation, RefusedReservationLeavesTheFileWhole) {
  TemporaryDirectory directory;
  const std::string body = RandomContent(3 * kBatch + 7, 17);
  const std::optional<std::string> result = RunWithPrivateMounts({}, [&]() -> std::string {
    if (mount("ramfs", directory.path().c_str(), "ramfs", 0, nullptr) != 0) return "no ramfs";
    const std::string path = directory.Join("file");
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return "cannot create the file";
    if (fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, 4096) == 0 || errno != EOPNOTSUPP) {
      return "ramfs reserved blocks";
    }
    BatchedFileWriter writer(fd);
    writer.Restart(0, body.size());
    for (std::size_t taken = 0; taken < body.size(); taken += 16 * 1024) {
      const std::size_t piece = std::min<std::size_t>(16 * 1024, body.size() - taken);
      if (const int error = writer.Append(body.data() + taken, piece); error != 0) {
        return "append failed: " + std::to_string(error);
      }
    }
    if (const int error = writer.Flush(); error != 0)
      return "flush failed: " + std::to_string(error);
    close(fd);
    return ReadFile(path) == body ? "whole" : "the file differs";
  });
  if (!result) GTEST_SKIP() << "no private mount namespace here";
  if (*result == "no ramfs") GTEST_SKIP() << "no ramfs here";
  EXPECT_EQ(*result, "whole");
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

// A write cut short (here by the file size limit) puts what it got in its place; the failure
// of its rest is reported with nothing counted as written.
TEST_F(BatchedFileWriterTest, WriteCutShortGivesItsFailureAndKeepsTheCount) {
  struct sigaction ignore {
  }, before{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &before), 0);
  rlimit limit{}, saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  limit = saved;
  limit.rlim_cur = kBatch + 1000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);

  const std::string head = RandomContent(kBatch - 10, 14);
  const std::string piece = RandomContent(2 * kBatch, 15);
  BatchedFileWriter writer(fd_);
  const int held = writer.Append(head.data(), head.size());
  const int failed = writer.Append(piece.data(), piece.size());
  const std::uint64_t written = writer.written_end();
  const std::uint64_t taken = writer.taken_end();

  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &before, nullptr);
  EXPECT_EQ(held, 0);
  EXPECT_EQ(failed, EFBIG);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(taken, head.size());
  // What the write got in before the limit is the body's, in its place.
  EXPECT_TRUE(ReadFile(path_) == (head + piece).substr(0, kBatch + 1000));
}

}  // namespace
