// Which process transfers a job: a token and a lock file that lives as long as its process.
// The processes of other pid namespaces and the SIGKILLed ones are in cross_process_test.cc.
#include "service/store/process_identity.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "service/store/sqlite_job_store.h"
#include "tests/service/servers/test_files.h"

namespace {

JobRecord TransferringJob(std::uint32_t number, const ProcessIdentity& transferrer) {
  JobRecord job;
  job.id = {number, 2, 0x4003, {0x84, 1, 2, 3, 4, 5, 6, 7}};
  job.state = BG_JOB_STATE_TRANSFERRING;
  job.transferrer = transferrer;
  job.file_count = 1;
  return job;
}

// The job as a reader in this process finds it in the store at `path`.
JobRecord Reread(const std::string& path, const GUID& id) {
  std::unique_ptr<JobStore> store;
  EXPECT_EQ(OpenSqliteJobStore(path, &store), S_OK);
  JobRecord record;
  if (store != nullptr) {
    EXPECT_EQ(store->LoadJob(id, &record), S_OK);
  }
  return record;
}

bool Exists(const std::string& path) {
  struct stat status {};
  return lstat(path.c_str(), &status) == 0;
}

TEST(ProcessIdentity, AClaimIsWrittenWithItsLockHeldInAPrivateFolder) {
  TemporaryDirectory directory;
  const std::string path = directory.Join("jobs.sqlite");
  const ProcessIdentity self = CurrentProcess();
  EXPECT_FALSE(self.empty());
  EXPECT_EQ(CurrentProcess(), self);
  {
    std::unique_ptr<JobStore> store;
    ASSERT_EQ(OpenSqliteJobStore(path, &store), S_OK);
    ASSERT_EQ(store->InsertJob(TransferringJob(1, self)), S_OK);
  }
  const std::string lock = ProcessLockPath(directory.path(), self.token);
  struct stat status {};
  ASSERT_EQ(lstat(lock.c_str(), &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  ASSERT_EQ(lstat(directory.Join("transferrers").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);

  const JobRecord read = Reread(path, TransferringJob(1, self).id);
  EXPECT_EQ(read.transferrer, self);
  EXPECT_EQ(read.transferrer.store_directory, directory.path());
  EXPECT_TRUE(IsProcessAlive(read.transferrer));
  EXPECT_EQ(VisibleJobState(read), BG_JOB_STATE_TRANSFERRING);
}

TEST(ProcessIdentity, TheLockFolderIsRefusedAsTheStoresFolderIs) {
  TemporaryDirectory directory;
  TemporaryDirectory other;
  ASSERT_EQ(symlink(other.path().c_str(), directory.Join("transferrers").c_str()), 0);
  std::unique_ptr<JobStore> store;
  ASSERT_EQ(OpenSqliteJobStore(directory.Join("jobs.sqlite"), &store), S_OK);
  // A claim it could not keep alive is not written at all.
  EXPECT_EQ(store->InsertJob(TransferringJob(2, CurrentProcess())), E_ACCESSDENIED);
  JobRecord record;
  EXPECT_EQ(store->LoadJob(TransferringJob(2, CurrentProcess()).id, &record), BG_E_NOT_FOUND);
  EXPECT_TRUE(DirectoryEntries(other.path()).empty());
}

TEST(ProcessIdentity, ATokenWithoutAHolderIsDeadAndItsFileRemoved) {
  TemporaryDirectory directory;
  ProcessIdentity gone;
  gone.token = {0xDE, 0xAD, 0xBE, 0xEF};
  gone.store_directory = directory.path();
  EXPECT_FALSE(IsProcessAlive(gone));
  // As a process that died leaves it.
  ASSERT_EQ(mkdir(directory.Join("transferrers").c_str(), 0700), 0);
  const std::string lock = ProcessLockPath(directory.path(), gone.token);
  ASSERT_TRUE(ReplaceFile(lock, ""));
  EXPECT_FALSE(IsProcessAlive(gone));
  EXPECT_FALSE(Exists(lock));
  JobRecord job = TransferringJob(3, gone);
  EXPECT_EQ(VisibleJobState(job), BG_JOB_STATE_QUEUED);
}

// A process whose claims were all over when it died leaves a file that no reader will probe:
// the next process to take a lock there clears it, and leaves those that are held.
TEST(ProcessIdentity, TakingALockClearsTheFilesOfDeadProcesses) {
  TemporaryDirectory directory;
  ASSERT_EQ(mkdir(directory.Join("transferrers").c_str(), 0700), 0);
  const std::string dead = ProcessLockPath(directory.path(), {0xDE, 0xAD});
  const std::string held = ProcessLockPath(directory.path(), {0xAB, 0xCD});
  ASSERT_TRUE(ReplaceFile(dead, ""));
  ASSERT_TRUE(ReplaceFile(held, ""));
  const int holder = open(held.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX), 0);
  std::unique_ptr<JobStore> store;
  ASSERT_EQ(OpenSqliteJobStore(directory.Join("jobs.sqlite"), &store), S_OK);
  ASSERT_EQ(store->InsertJob(TransferringJob(5, CurrentProcess())), S_OK);
  EXPECT_FALSE(Exists(dead));
  EXPECT_TRUE(Exists(held));
  EXPECT_TRUE(Exists(ProcessLockPath(directory.path(), CurrentProcess().token)));
  close(holder);
}

// A child made by fork is a process of its own: it names itself anew, and a grandchild that
// outlives its parent keeps none of the parent's locks, so the parent reads dead once it is.
TEST(ProcessIdentity, AForkedChildHasAnIdentityOfItsOwnAndNoneOfItsParentsLocks) {
  TemporaryDirectory directory;
  const std::string path = directory.Join("jobs.sqlite");
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t parent = fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    // The child: claims a job here, then leaves a child of its own behind and ends.
    close(report[0]);
    const ProcessIdentity self = CurrentProcess();
    std::unique_ptr<JobStore> store;
    if (FAILED(OpenSqliteJobStore(path, &store)) ||
        FAILED(store->InsertJob(TransferringJob(4, self)))) {
      _exit(1);
    }
    store.reset();
    const pid_t grandchild = fork();
    if (grandchild == 0) {
      const ProcessIdentity own = CurrentProcess();
      if (write(report[1], own.token.data(), own.token.size()) != 16) _exit(1);
      close(report[1]);
      pause();
      _exit(0);
    }
    if (grandchild < 0 || write(report[1], self.token.data(), self.token.size()) != 16 ||
        write(report[1], &grandchild, sizeof grandchild) != sizeof grandchild) {
      _exit(1);
    }
    _exit(0);
  }
  close(report[1]);
  ProcessIdentity child, grandchild;
  pid_t grandchild_pid = 0;
  int status = 0;
  ASSERT_EQ(waitpid(parent, &status, 0), parent);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(read(report[0], child.token.data(), 16), 16);
  ASSERT_EQ(read(report[0], &grandchild_pid, sizeof grandchild_pid),
            static_cast<ssize_t>(sizeof grandchild_pid));
  ASSERT_EQ(read(report[0], grandchild.token.data(), 16), 16);
  close(report[0]);

  EXPECT_NE(child, CurrentProcess());
  EXPECT_NE(grandchild, child);
  const JobRecord claimed = Reread(path, TransferringJob(4, child).id);
  EXPECT_EQ(claimed.transferrer, child);
  // The grandchild lives on, holding what it inherited: the child reads dead all the same.
  EXPECT_EQ(kill(grandchild_pid, 0), 0);
  EXPECT_FALSE(IsProcessAlive(claimed.transferrer));
  EXPECT_EQ(VisibleJobState(claimed), BG_JOB_STATE_QUEUED);
  EXPECT_FALSE(Exists(ProcessLockPath(directory.path(), child.token)));
  kill(grandchild_pid, SIGKILL);
}

}  // namespace
