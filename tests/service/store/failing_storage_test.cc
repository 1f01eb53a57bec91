// The store on storage that fails under it, on an ext4 of the test's own with 1 KiB blocks
// (scratch_file_system.h): a full file system is a full disk that names the store, never a
// signal; and what a move returned is there after a power cut.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "service/files/temporary_file.h"
#include "service/jobs/job_state_machine.h"
#include "service/jobs/locked_job_store.h"
#include "service/notify/notifier.h"
#include "service/store/sqlite_job_store.h"
#include "service/store/store_errors.h"
#include "service/text/store_result_text.h"
#include "service/text/wide_text.h"
#include "tests/service/servers/scratch_file_system.h"
#include "tests/service/servers/test_files.h"

namespace {

std::string Hex(HRESULT code) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(code));
  return text;
}

GUID JobId(std::uint32_t number) { return {number, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}}; }

JobRecord NewJob(std::uint32_t number, BG_JOB_STATE state) {
  JobRecord job;
  job.id = JobId(number);
  job.state = state;
  job.file_count = 1;
  return job;
}

HRESULT Insert(JobStore* store, const JobRecord& job, const FileRecord& file) {
  return store->Write([&]() -> HRESULT {
    if (HRESULT hr = store->InsertJob(job); FAILED(hr)) return hr;
    return store->InsertFile(job.id, file);
  });
}

bool SyncAll(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const bool synced = fd >= 0 && syncfs(fd) == 0;
  if (fd >= 0) close(fd);
  return synced;
}

// The store's file system full, with `spare` bytes left: less than the shared memory file
// needs, or than a page of it has blocks for.
class FullStoreTest : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(FullStoreTest, IsAFullDiskThatNamesTheStoreNeverASignal) {
  std::string why;
  const std::optional<std::string> result = RunOnScratchFileSystem(
      {},
      [&](ScratchFileSystem& file_system) -> std::string {
        const std::string path = file_system.Join("jobs.sqlite");
        {
          std::unique_ptr<JobStore> store;
          if (OpenSqliteJobStore(path, &store) != S_OK) return "no store";
          if (Insert(store.get(), NewJob(1, BG_JOB_STATE_SUSPENDED), {}) != S_OK) return "no job";
        }
        // Closed: the log and the shared memory file are gone, as between two runs.
        if (!file_system.Fill(GetParam())) return "not filled";
        std::string outcome;
        std::unique_ptr<JobStore> store;
        HRESULT hr = OpenSqliteJobStore(path, &store);
        if (SUCCEEDED(hr)) {
          hr = store->WriteDurably(
              [&] { return store->InsertJob(NewJob(2, BG_JOB_STATE_SUSPENDED)); });
        }
        if (hr == S_OK) return "written";
        const std::u16string text = StoreResultText(hr, path);
        return Hex(hr) + (text.find(Utf8ToUtf16(path)) != std::u16string::npos ? " named" : "");
      },
      &why);
  if (!result) GTEST_SKIP() << why;
  // Written where the spare blocks sufficed, else refused as a full disk.
  if (*result != "written") {
    EXPECT_EQ(*result, Hex(kStoreFull) + " named");
  }
}

INSTANTIATE_TEST_SUITE_P(Spare, FullStoreTest,
                         ::testing::Values(0, 2 << 10, 6 << 10, 10 << 10, 20 << 10, 40 << 10));

// A power cut right after the moves returned: they are on disk, and so is the delivered file.
TEST(PowerCut, WhatTheMovesReturnedIsOnDiskAfterwards) {
  std::string why;
  const std::optional<std::string> result = RunOnScratchFileSystem(
      {},
      [&](ScratchFileSystem& file_system) -> std::string {
        const std::string path = file_system.Join("jobs.sqlite");
        const std::string folder = file_system.Join("downloads");
        const std::string local_name = folder + "/file.bin";
        if (mkdir(folder.c_str(), 0755) != 0) return "no folder";
        std::string temporary;
        int fd = -1;
        if (FAILED(CreateTemporaryFile(local_name, &temporary, &fd))) return "no temporary file";
        const std::string content = RandomContent(100 << 10, 3);
        const bool wrote =
            write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
        close(fd);
        if (!wrote) return "not written";
        FileRecord transferred;
        transferred.local_name = Utf8ToUtf16(local_name);
        transferred.temporary_name = temporary;
        transferred.bytes_total = transferred.filled = content.size();
        transferred.transferred = true;
        {
          std::unique_ptr<JobStore> opened;
          if (OpenSqliteJobStore(path, &opened) != S_OK) return "no store";
          LockedJobStore store(std::move(opened));
          Notifier notifier(nullptr);
          JobStateMachine moves(&store, &notifier, ServiceLimits());
          const HRESULT inserted = store.Write([&](JobStore* inner) -> HRESULT {
            if (HRESULT hr = Insert(inner, NewJob(1, BG_JOB_STATE_SUSPENDED), {}); FAILED(hr)) {
              return hr;
            }
            return Insert(inner, NewJob(2, BG_JOB_STATE_TRANSFERRED), transferred);
          });
          if (inserted != S_OK) return "not inserted";
          // The store as an earlier run left it, on disk; what follows is this run's.
          if (!SyncAll(file_system.path())) return "not synced";
          if (moves.Complete(JobId(2)) != S_OK) return "not completed";
          bool moved = false;
          if (moves.Resume(JobId(1), false, &moved) != S_OK || !moved) return "not resumed";
          if (!file_system.CutPower()) return "no power cut";
        }
        std::unique_ptr<JobStore> store;
        if (OpenSqliteJobStore(path, &store) != S_OK) return "no store after the cut";
        JobRecord resumed, completed;
        if (store->LoadJob(JobId(1), &resumed) != S_OK) return "the resumed job is lost";
        if (store->LoadJob(JobId(2), &completed) != S_OK) return "the completed job is lost";
        std::string found;
        found += "resumed: " + std::to_string(resumed.state);
        found += ", completed: " + std::to_string(completed.state);
        found += ReadFile(local_name) == content ? ", delivered" : ", not delivered";
        return found;
      },
      &why);
  if (!result) GTEST_SKIP() << why;
  EXPECT_EQ(*result, "resumed: " + std::to_string(BG_JOB_STATE_QUEUED) + ", completed: " +
                         std::to_string(BG_JOB_STATE_ACKNOWLEDGED) + ", delivered");
}

}  // namespace
