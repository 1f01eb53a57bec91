// Taking resumed work over: the jobs of nobody and of processes that are gone are claimed
// here, those that a live process transfers are left to it, and nothing else is touched.
#include "service/jobs/job_state_machine.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "service/jobs/locked_job_store.h"
#include "service/notify/notifier.h"
#include "service/store/process_identity.h"
#include "service/store/sqlite_job_store.h"
#include "tests/service/servers/test_files.h"

namespace {

using ::testing::UnorderedElementsAreArray;

// Another process's identity, by a token of its own.
ProcessIdentity Other(std::uint8_t seed) {
  ProcessIdentity identity;
  // Each byte of the token is the seed, so different seeds give different tokens.
  identity.token.fill(seed);
  return identity;
}

// Runs the state machine on a real SQLite store in a temporary directory. Rows are inserted
// straight into the store, so a test can begin from any pairing of state and transferrer without
// making the moves that lead there.
class TakeOverAllTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::unique_ptr<JobStore> store;
    ASSERT_EQ(OpenSqliteJobStore(directory_.Join("jobs.sqlite"), &store), S_OK);
    store_ = std::make_unique<LockedJobStore>(std::move(store));
    // The state machine gets plain pointers; the fixture keeps the store and the notifier alive
    // for it.
    moves_ = std::make_unique<JobStateMachine>(store_.get(), &notifier_, ServiceLimits());
  }

  void TearDown() override {
    // Closing the descriptor drops the lock; it is still -1 in a test that never called Live().
    if (live_lock_ >= 0) close(live_lock_);
  }

  // A process that lives: this test holds the lock of its token.
  ProcessIdentity Live() {
    const ProcessIdentity live = Other(0x11);
    // open() with O_CREAT makes the file but not its directory.
    mkdir(directory_.Join("transferrers").c_str(), 0700);
    // The descriptor stays in the fixture because the lock lasts only as long as it is open. Call
    // this once per test: a second call would overwrite the first descriptor.
    live_lock_ = open(ProcessLockPath(directory_.path(), live.token).c_str(),
                      O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_GE(live_lock_, 0);
    // flock() locks belong to the open file description, not to the process, so another open of
    // the same file conflicts with this one even within the test's own process.
    EXPECT_EQ(flock(live_lock_, LOCK_EX | LOCK_NB), 0);
    return live;
  }

  // `number` becomes the first field of the id, so it must differ for each job within a test.
  GUID Insert(std::uint32_t number, BG_JOB_STATE state, const ProcessIdentity& transferrer) {
    JobRecord job;
    job.id = {number, 7, 0x4003, {0x84, 1, 2, 3, 4, 5, 6, 7}};
    job.state = state;
    job.transferrer = transferrer;
    job.file_count = 1;
    job.retry_at = state == BG_JOB_STATE_TRANSIENT_ERROR ? 12345 : 0;
    EXPECT_EQ(store_->Write([&](JobStore* store) { return store->InsertJob(job); }), S_OK);
    return job.id;
  }

  JobRecord Stored(const GUID& id) {
    JobRecord job;
    EXPECT_EQ(store_->Read([&](JobStore* store) { return store->LoadJob(id, &job); }), S_OK);
    return job;
  }

  // Members are destroyed in reverse order: the state machine goes before the store it points to,
  // and the directory goes last, after the database in it is closed.
  TemporaryDirectory directory_;
  Notifier notifier_{nullptr};
  std::unique_ptr<LockedJobStore> store_;
  std::unique_ptr<JobStateMachine> moves_;
  int live_lock_ = -1;
};

TEST_F(TakeOverAllTest, TakesTheResumedJobsOfNobodyAndOfTheGoneOnly) {
  const ProcessIdentity live = Live();
  const ProcessIdentity gone = Other(0x22);  // no lock file at all
  struct Case {
    BG_JOB_STATE state;
    ProcessIdentity transferrer;
    bool taken;
    BG_JOB_STATE state_after;
  };
  // An empty identity stands for nobody. The first five rows are taken: row 2, TRANSFERRING under
  // the gone process, goes back to QUEUED and becomes ours, while row 5, the same state under the
  // live one, stays as it is.
  const Case cases[] = {
      {BG_JOB_STATE_QUEUED, {}, true, BG_JOB_STATE_QUEUED},
      {BG_JOB_STATE_TRANSIENT_ERROR, {}, true, BG_JOB_STATE_TRANSIENT_ERROR},
      {BG_JOB_STATE_TRANSFERRING, gone, true, BG_JOB_STATE_QUEUED},
      {BG_JOB_STATE_CONNECTING, gone, true, BG_JOB_STATE_QUEUED},
      {BG_JOB_STATE_TRANSIENT_ERROR, gone, true, BG_JOB_STATE_TRANSIENT_ERROR},
      {BG_JOB_STATE_TRANSFERRING, live, false, BG_JOB_STATE_TRANSFERRING},
      {BG_JOB_STATE_TRANSIENT_ERROR, live, false, BG_JOB_STATE_TRANSIENT_ERROR},
      {BG_JOB_STATE_TRANSFERRING, CurrentProcess(), false, BG_JOB_STATE_TRANSFERRING},
      {BG_JOB_STATE_SUSPENDED, {}, false, BG_JOB_STATE_SUSPENDED},
      {BG_JOB_STATE_ERROR, {}, false, BG_JOB_STATE_ERROR},
      {BG_JOB_STATE_TRANSFERRED, {}, false, BG_JOB_STATE_TRANSFERRED},
      {BG_JOB_STATE_CANCELLED, {}, false, BG_JOB_STATE_CANCELLED},
  };
  std::vector<GUID> ids;
  std::vector<GUID> expected;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // The row index is the id's number, so ids[i] belongs to cases[i] in the checks below.
    ids.push_back(Insert(static_cast<std::uint32_t>(i), cases[i].state, cases[i].transferrer));
    if (cases[i].taken) expected.push_back(ids.back());
  }

  std::vector<GUID> taken;
  bool resumed = false;
  ASSERT_EQ(moves_->TakeOverAll(&taken, &resumed), S_OK);
  EXPECT_TRUE(resumed);
  EXPECT_THAT(taken, UnorderedElementsAreArray(expected));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const JobRecord job = Stored(ids[i]);
    EXPECT_EQ(job.state, cases[i].state_after);
    EXPECT_EQ(job.transferrer, cases[i].taken ? CurrentProcess() : cases[i].transferrer);
    // A waiting job keeps its retry time.
    EXPECT_EQ(job.retry_at, cases[i].state == BG_JOB_STATE_TRANSIENT_ERROR ? 12345 : 0);
  }

  // Once they are ours, another look takes nothing and still finds work.
  ASSERT_EQ(moves_->TakeOverAll(&taken, &resumed), S_OK);
  EXPECT_TRUE(resumed);
  // `taken` still held the five ids of the first call, so this also shows that the call empties
  // the list.
  EXPECT_TRUE(taken.empty());
}

TEST_F(TakeOverAllTest, FindsNoWorkWhereNoJobIsResumed) {
  Insert(1, BG_JOB_STATE_SUSPENDED, {});
  Insert(2, BG_JOB_STATE_ERROR, {});
  Insert(3, BG_JOB_STATE_TRANSFERRED, {});
  std::vector<GUID> taken;
  // Starts as true, so that the false below must come from the call.
  bool resumed = true;
  ASSERT_EQ(moves_->TakeOverAll(&taken, &resumed), S_OK);
  EXPECT_FALSE(resumed);
  EXPECT_TRUE(taken.empty());
}

TEST_F(TakeOverAllTest, FindsWorkThatALiveProcessDoes) {
  Insert(1, BG_JOB_STATE_TRANSFERRING, Live());
  std::vector<GUID> taken;
  bool resumed = false;
  ASSERT_EQ(moves_->TakeOverAll(&taken, &resumed), S_OK);
  // `resumed` tells that there is resumed work at all, not that any was claimed here.
  EXPECT_TRUE(resumed);
  EXPECT_TRUE(taken.empty());
}

}  // namespace
