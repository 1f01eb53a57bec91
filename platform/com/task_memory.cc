#include "platform/com/task_memory.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "platform/com/task_memory_test_helper.h"

namespace {

// Relaxed is enough: the count is a tally read by tests after the work that moved it has
// been joined, never a signal between threads.
std::atomic<std::size_t> live_blocks{0};

}  // namespace

void* CoTaskMemAlloc(std::size_t bytes) {
  // malloc(0) may return null, which the caller would take for failure.
  void* block = std::malloc(std::max<std::size_t>(bytes, 1));
  if (block != nullptr) live_blocks.fetch_add(1, std::memory_order_relaxed);
  return block;
}

void CoTaskMemFree(void* block) {
  if (block == nullptr) return;
  live_blocks.fetch_sub(1, std::memory_order_relaxed);
  std::free(block);
}

std::size_t CoTaskMemLiveBlocks() { return live_blocks.load(std::memory_order_relaxed); }
