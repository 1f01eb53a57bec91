// Reserves a download's disk blocks a step ahead of its data (fallocate, keeping the size),
// on file systems that can. On ext4, writes into reserved blocks skip delayed allocation's
// bookkeeping for every block: measured on 1 GiB from nginx on loopback, the service's CPU
// per GiB fell by about 12% (with steps of 8 MiB and of 64 MiB alike), with the same wall
// time. The file also gets long runs of blocks.
//
// The size is never touched, so the file shows received bytes only, however the process
// ends. Blocks reserved past its end by a process that died are freed when the file is next
// truncated to its filled bytes (ext4 does so even when the size stays), which every resume
// does, or with the file.
//
// Thread: one at a time. It never owns the descriptor.
#pragma once

#include <cstdint>

class BlockReservation {
 public:
  // How far ahead of the data blocks are reserved.
  static constexpr std::uint64_t kStepBytes = 64u << 20;

  explicit BlockReservation(int fd) : fd_(fd) {}

  // The data goes on from `offset`, and the body ends at `end`: blocks are reserved up to
  // there at most (none when `end` is `offset`, as for a body of unknown length, since blocks
  // past its end would stay with the file), and none once the file system refused.
  void Restart(std::uint64_t offset, std::uint64_t end);

  // Data up to `end` is about to be written. A failed reservation is no error: the writes
  // then allocate their blocks as they go, and report a full disk themselves.
  void Cover(std::uint64_t end);

 private:
  int fd_;
  std::uint64_t body_end_ = 0;
  std::uint64_t reserved_end_ = 0;
};
