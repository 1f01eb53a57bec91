#include "service/transfer/http/write_behind.h"

#include <fcntl.h>

namespace {

// Writeback starts each time this much new data is written, and waits for the batch before
// it: at most two batches are dirty or in flight, whatever the file's size. Large enough that
// the disk gets long sequential writes, small enough that the wait stays short.
constexpr std::uint64_t kBatchBytes = 8u << 20;

}  // namespace

void WriteBehind::Restart(std::uint64_t offset) {
  submitted_ = offset;
  settled_ = offset;
}

void WriteBehind::Wrote(std::uint64_t end) {
  if (end < submitted_ + kBatchBytes) return;
  // Failures are left to the flush before delivery, which reports them: this is only an
  // early start of the same work (and a file system without writeback control refuses it).
  sync_file_range(fd_, static_cast<off_t>(submitted_), static_cast<off_t>(end - submitted_),
                  SYNC_FILE_RANGE_WRITE);
  if (submitted_ > settled_) {
    sync_file_range(
        fd_, static_cast<off_t>(settled_), static_cast<off_t>(submitted_ - settled_),
        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
  }
  settled_ = submitted_;
  submitted_ = end;
}
