/*
 * Checks the count of live task memory blocks on one thread and with eight threads allocating at
 * once. Each test compares with a count taken at its start, so blocks already held elsewhere do
 * not matter.
 */
#include "platform/com/task_memory.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/com/task_memory_test_helper.h"

TEST(TaskMemory, LiveBlockCountFollowsAllocationsAndFrees) {
  const std::size_t before = CoTaskMemLiveBlocks();
  void* first = CoTaskMemAlloc(16);
  // A request for zero bytes still gives a block that counts and must be freed.
  void* empty = CoTaskMemAlloc(0);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(empty, nullptr);
  EXPECT_NE(first, empty);
  EXPECT_EQ(CoTaskMemLiveBlocks(), before + 2);
  CoTaskMemFree(first);
  CoTaskMemFree(nullptr);
  EXPECT_EQ(CoTaskMemLiveBlocks(), before + 1);
  CoTaskMemFree(empty);
  EXPECT_EQ(CoTaskMemLiveBlocks(), before);
}

TEST(TaskMemory, CountReturnsToZeroAfterConcurrentUse) {
  const std::size_t before = CoTaskMemLiveBlocks();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 2000; ++i) {
        void* block = CoTaskMemAlloc(static_cast<std::size_t>(i % 64));
        CoTaskMemFree(block);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(CoTaskMemLiveBlocks(), before);
}
