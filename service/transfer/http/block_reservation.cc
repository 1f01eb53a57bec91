#include "service/transfer/http/block_reservation.h"

#include <fcntl.h>

#include <algorithm>

void BlockReservation::Restart(std::uint64_t offset, std::uint64_t end) {
  reserved_end_ = offset;
  body_end_ = end;
}

void BlockReservation::Cover(std::uint64_t end) {
  if (end <= reserved_end_ || reserved_end_ >= body_end_) return;
  const std::uint64_t next = std::min(body_end_, end + kStepBytes);
  if (fallocate(fd_, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(reserved_end_),
                static_cast<off_t>(next - reserved_end_)) != 0) {
    // Refused (a file system without it, a full disk): the rest of the body goes unreserved.
    body_end_ = reserved_end_;
    return;
  }
  reserved_end_ = next;
}
