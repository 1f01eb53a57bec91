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
    const off_t start = static_cast<off_t>(settled_);
    const off_t length = static_cast<off_t>(submitted_ - settled_);
    sync_file_range(
        fd_, start, length,
        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    // The written pages are dropped, so that the next batches are copied into the same,
    // recently used memory instead of fresh pages: in a virtual machine whose host takes back
    // free memory, each fresh page costs a fault on the host, which made the copy into the
    // page cache the largest cost of a download, growing with the file. A page that is not
    // clean yet stays (it is not dropped, and not lost).
    posix_fadvise(fd_, start, length, POSIX_FADV_DONTNEED);
  }
  settled_ = submitted_;
  submitted_ = end;
}
