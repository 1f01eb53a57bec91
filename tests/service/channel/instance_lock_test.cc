#include "service/channel/instance_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/service/daemon/daemon_test_support.h"

namespace {

using InstanceLockTest = DaemonTest;

TEST_F(InstanceLockTest, OneHolderAtATime) {
  std::unique_ptr<PrivateDirectory> state;
  ASSERT_EQ(PrivateDirectory::OpenState(&state), S_OK);
  std::unique_ptr<InstanceLock> first;
  ASSERT_EQ(InstanceLock::TryAcquire(*state, &first), S_OK);
  ASSERT_NE(first, nullptr);
  std::unique_ptr<InstanceLock> second;
  EXPECT_EQ(InstanceLock::TryAcquire(*state, &second), S_FALSE);
  EXPECT_EQ(second, nullptr);
  first.reset();
  EXPECT_EQ(InstanceLock::TryAcquire(*state, &second), S_OK);
}

TEST_F(InstanceLockTest, TheKernelDropsTheLockOfAKilledHolder) {
  std::unique_ptr<PrivateDirectory> state;
  ASSERT_EQ(PrivateDirectory::OpenState(&state), S_OK);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    std::unique_ptr<InstanceLock> lock;
    const char taken = InstanceLock::TryAcquire(*state, &lock) == S_OK ? 'y' : 'n';
    [[maybe_unused]] const ssize_t ignored = write(ready[1], &taken, 1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char taken = 0;
  ASSERT_EQ(read(ready[0], &taken, 1), 1);
  close(ready[0]);
  EXPECT_EQ(taken, 'y');
  std::unique_ptr<InstanceLock> lock;
  EXPECT_EQ(InstanceLock::TryAcquire(*state, &lock), S_FALSE);
  kill(holder, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(holder, &status, 0), holder);
  EXPECT_EQ(InstanceLock::TryAcquire(*state, &lock), S_OK);
}

}  // namespace
