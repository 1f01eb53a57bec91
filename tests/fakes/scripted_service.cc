/*
 * Builds the objects of one fake scenario around a shared call log and checks at its end that
 * nothing is left over. Every object gets the same log, so calls on different objects end up in
 * one sequence.
 */
#include "tests/fakes/scripted_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <utility>

#include "platform/com/task_memory_test_helper.h"

namespace fakes {

ScriptedService::ScriptedService() : manager_(std::make_unique<ScriptedManager>(log_)) {}

ScriptedJob& ScriptedService::AddJob(std::string name) {
  auto job = std::make_unique<ScriptedJob>(log_, std::move(name));
  // Taken before the move empties `job`. The object itself stays where it is on the heap, so the
  // reference holds even when `objects_` grows and moves its pointers.
  ScriptedJob& added = *job;
  objects_.push_back(std::move(job));
  return added;
}

ScriptedFile& ScriptedService::AddFile(std::string name) {
  auto file = std::make_unique<ScriptedFile>(log_, std::move(name));
  ScriptedFile& added = *file;
  objects_.push_back(std::move(file));
  return added;
}

ScriptedError& ScriptedService::AddError(std::string name) {
  auto error = std::make_unique<ScriptedError>(log_, std::move(name));
  ScriptedError& added = *error;
  objects_.push_back(std::move(error));
  return added;
}

void ExpectCleanEnd(ScriptedService& service, std::size_t blocks_before) {
  EXPECT_THAT(service.log().violations(), ::testing::IsEmpty());
  EXPECT_THAT(service.log().HeldReferences(), ::testing::IsEmpty());
  EXPECT_EQ(CoTaskMemLiveBlocks(), blocks_before) << "task-allocator blocks left alive";
}

}  // namespace fakes
