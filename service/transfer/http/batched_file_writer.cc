#include "service/transfer/http/batched_file_writer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

void BatchedFileWriter::Restart(std::uint64_t offset) {
  pending_ = 0;
  written_end_ = offset;
  // Batches end at multiples of the batch size in the file, so that a resumed download
  // writes as aligned as a fresh one.
  batch_limit_ = kBatchBytes - static_cast<std::size_t>(offset % kBatchBytes);
  write_behind_.Restart(offset);
}

int BatchedFileWriter::Append(const char* data, std::size_t size) {
  if (buffer_ == nullptr && size > 0) buffer_ = std::make_unique<char[]>(kBatchBytes);
  while (size > 0) {
    const std::size_t piece = std::min(size, batch_limit_ - pending_);
    std::memcpy(buffer_.get() + pending_, data, piece);
    pending_ += piece;
    data += piece;
    size -= piece;
    if (pending_ == batch_limit_) {
      if (const int error = Flush(); error != 0) return error;
    }
  }
  return 0;
}

int BatchedFileWriter::Flush() {
  if (pending_ == 0) return 0;
  const int error = Write(buffer_.get(), pending_);
  if (error == 0) {
    pending_ = 0;
    // An early flush of a slow body leaves the next batch to end on the next multiple of the
    // batch size, so that writing stays aligned.
    batch_limit_ = kBatchBytes - static_cast<std::size_t>(written_end_ % kBatchBytes);
  }
  return error;
}

int BatchedFileWriter::Write(const char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t result =
        pwrite(fd_, data + done, size - done, static_cast<off_t>(written_end_ + done));
    if (result < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (result == 0) return EIO;
    done += static_cast<std::size_t>(result);
  }
  written_end_ += size;
  write_behind_.Wrote(written_end_);
  return 0;
}
