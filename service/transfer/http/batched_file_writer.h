// Writes a download's body into its file in batches at explicit offsets: libcurl hands the
// body over in pieces of 16 KiB, and one write call per piece costs about twice the CPU of
// one per batch. The batch buffer has a fixed size, whatever the file's size; the data
// written is pushed to disk as it goes (WriteBehind).
//
// Thread: one at a time. It never owns the descriptor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "service/transfer/http/write_behind.h"

class BatchedFileWriter {
 public:
  // The batch size; also the buffer this writer holds once the first byte comes. Measured on
  // ext4: batches of 256 KiB that start and end on multiples of their size cost the least
  // CPU; aligned batches of 1 MiB and more cost far more (the page cache then copies into
  // large folios), and so do unaligned ones.
  static constexpr std::size_t kBatchBytes = 256u << 10;

  explicit BatchedFileWriter(int fd) : fd_(fd), write_behind_(fd) {}

  // Drops what is not written yet; writing goes on from `offset`.
  void Restart(std::uint64_t offset);

  // Takes the next `size` bytes of the body, writing a batch out when one is full. Returns 0,
  // or the errno of the write that failed (the batch stays unwritten and the rest untaken).
  int Append(const char* data, std::size_t size);

  // Writes out what was taken and not yet written. Returns 0 or the write's errno.
  int Flush();

  // The file holds the body up to here.
  std::uint64_t written_end() const { return written_end_; }
  // And up to here once Flush succeeds.
  std::uint64_t taken_end() const { return written_end_ + pending_; }

 private:
  int Write(const char* data, std::size_t size);

  int fd_;
  std::unique_ptr<char[]> buffer_;
  std::size_t pending_ = 0;
  std::size_t batch_limit_ = kBatchBytes;  // the current batch is written out at this size
  std::uint64_t written_end_ = 0;
  WriteBehind write_behind_;
};
