#include "service/transfer/http/batched_file_writer.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

void BatchedFileWriter::Restart(std::uint64_t offset, std::optional<std::uint64_t> body_end) {
  pending_ = 0;
  written_end_ = offset;
  // Batches end at multiples of the batch size in the file, so that a resumed download
  // writes as aligned as a fresh one.
  batch_limit_ = kBatchBytes - static_cast<std::size_t>(offset % kBatchBytes);
  reservation_.Restart(offset, body_end.value_or(offset));
  write_behind_.Restart(offset);
}

int BatchedFileWriter::Append(const char* data, std::size_t size) {
  while (size > 0) {
    const std::size_t room = batch_limit_ - pending_;
    if (size < room) {
      if (buffer_ == nullptr) buffer_ = std::make_unique<char[]>(kBatchBytes);
      std::memcpy(buffer_.get() + pending_, data, size);
      pending_ += size;
      return 0;
    }
    // The piece completes the batch: what is held goes out in one write with the piece's
    // bytes up to the last batch boundary they reach, straight from the caller's memory.
    const std::size_t straight = room + (size - room) / kBatchBytes * kBatchBytes;
    if (const int error = Write(data, straight); error != 0) return error;
    pending_ = 0;
    batch_limit_ = kBatchBytes;
    data += straight;
    size -= straight;
  }
  return 0;
}

int BatchedFileWriter::Flush() {
  if (pending_ == 0) return 0;
  const int error = Write(nullptr, 0);
  if (error == 0) {
    pending_ = 0;
    // An early flush of a slow body leaves the next batch to end on the next multiple of the
    // batch size, so that writing stays aligned.
    batch_limit_ = kBatchBytes - static_cast<std::size_t>(written_end_ % kBatchBytes);
  }
  return error;
}

int BatchedFileWriter::Write(const char* data, std::size_t size) {
  iovec pieces[2] = {{buffer_.get(), pending_}, {const_cast<char*>(data), size}};
  iovec* next = pending_ > 0 ? pieces : pieces + 1;
  int count = static_cast<int>(pieces + 2 - next);
  const std::size_t total = pending_ + size;
  reservation_.Cover(written_end_ + total);
  std::size_t done = 0;
  while (done < total) {
    const ssize_t result = pwritev(fd_, next, count, static_cast<off_t>(written_end_ + done));
    if (result < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (result == 0) return EIO;
    done += static_cast<std::size_t>(result);
    // A short write: go on from the first byte not written.
    for (std::size_t skip = static_cast<std::size_t>(result); skip > 0 && count > 0;) {
      const std::size_t taken = std::min(skip, next->iov_len);
      next->iov_base = static_cast<char*>(next->iov_base) + taken;
      next->iov_len -= taken;
      skip -= taken;
      if (next->iov_len == 0) {
        ++next;
        --count;
      }
    }
  }
  written_end_ += total;
  write_behind_.Wrote(written_end_);
  return 0;
}
