// Writes a download's body into its file in batches at explicit offsets: libcurl hands the
// body over in pieces of at most 16 KiB (Debian's 7.88 cuts even a full receive buffer into
// them), and one write call per piece costs about twice the CPU of one per batch. Only the edges of
// the body are copied into the batch buffer: a piece that completes a batch is written from the
// caller's memory, together with the batch, up to the last batch boundary it reaches. The batch
// buffer has a fixed size, whatever the file's size; the blocks of a body of known length are
// reserved ahead of its data (BlockReservation), and the data written is pushed to disk as it
// goes (WriteBehind).
//
// Thread: one at a time. It never owns the descriptor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "service/transfer/http/block_reservation.h"
#include "service/transfer/http/write_behind.h"

class BatchedFileWriter {
 public:
  // The batch size; also the buffer this writer holds once a piece leaves bytes over. Measured
  // on ext4: writes that start and end on multiples of 256 KiB cost the least CPU; aligned
  // batches of 1 MiB and more cost far more (the page cache then copies into large folios),
  // and so do unaligned writes (ending each write where the piece ends cost about 30% more,
  // ending it on a page about 10% more).
  static constexpr std::size_t kBatchBytes = 256u << 10;

  explicit BatchedFileWriter(int fd) : fd_(fd), reservation_(fd), write_behind_(fd) {}

  // Drops what is not written yet; writing goes on from `offset`, for a body that ends at
  // `body_end` when its length is known.
  void Restart(std::uint64_t offset, std::optional<std::uint64_t> body_end = std::nullopt);

  // Takes the next `size` bytes of the body, writing a batch out when one is full. Returns 0,
  // or the errno of the write that failed (the batch stays unwritten and the rest untaken).
  // `data` is not kept once it returns.
  int Append(const char* data, std::size_t size);

  // Writes out what was taken and not yet written. Returns 0 or the write's errno.
  int Flush();

  // The file holds the body up to here.
  std::uint64_t written_end() const { return written_end_; }
  // And up to here once Flush succeeds.
  std::uint64_t taken_end() const { return written_end_ + pending_; }

 private:
  // Writes what the batch holds followed by `size` bytes of `data`.
  int Write(const char* data, std::size_t size);

  int fd_;
  std::unique_ptr<char[]> buffer_;
  std::size_t pending_ = 0;
  std::size_t batch_limit_ = kBatchBytes;  // the current batch is written out at this size
  std::uint64_t written_end_ = 0;
  BlockReservation reservation_;
  WriteBehind write_behind_;
};
