// Pushes a download's data to disk while the download goes on, so that the flush before the
// file is delivered finds little left to write and neither dirty nor written pages pile up
// in memory.
//
// Thread: one at a time, the thread that writes the file. It never owns the descriptor.
#pragma once

#include <cstdint>

class WriteBehind {
 public:
  explicit WriteBehind(int fd) : fd_(fd) {}

  // The writes go on sequentially from `offset`; what lies before it is left alone.
  void Restart(std::uint64_t offset);

  // Bytes up to `end` have been written since the last Restart.
  void Wrote(std::uint64_t end);

 private:
  int fd_;
  std::uint64_t submitted_ = 0;  // writeback started for everything before this offset
  std::uint64_t settled_ = 0;    // written back before this offset
};
