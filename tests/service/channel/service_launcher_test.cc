#include "service/channel/service_launcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <regex>
#include <sstream>

#include "tests/service/daemon/daemon_test_support.h"

namespace {

using std::chrono::milliseconds;

// Fields of /proc/PID/stat after the command's closing parenthesis: state, ppid, pgrp,
// session, controlling terminal.
struct ProcessStatus {
  char state = '?';
  pid_t parent = 0;
  pid_t group = 0;
  pid_t session = 0;
  int terminal = 0;
};

bool ReadStatus(pid_t pid, ProcessStatus* status) {
  const std::string text = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t end = text.rfind(')');
  if (end == std::string::npos) return false;
  std::istringstream fields(text.substr(end + 1));
  return static_cast<bool>(fields >> status->state >> status->parent >> status->group >>
                           status->session >> status->terminal);
}

std::string LinkOf(const std::string& path) {
  std::error_code error;
  return std::filesystem::read_symlink(path, error).string();
}

class ServiceLauncherTest : public DaemonTest {
 protected:
  // The service is orphaned on purpose; as the subreaper of this process's descendants the
  // test gets it back as a child, so that it can end it and reap it by its pid.
  void SetUp() override {
    DaemonTest::SetUp();
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  }
  void TearDown() override { prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

TEST_F(ServiceLauncherTest, TheServiceRunsDetachedInASessionOfItsOwn) {
  // A descriptor the caller forgot to make close-on-exec must not reach the service.
  const std::string leaked_path = root_.Join("leaked");
  const int leaked = open(leaked_path.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(leaked, 0);
  // Nor may a signal mask of the caller's: a blocked SIGTERM would make it unstoppable.
  sigset_t terminate, before;
  sigemptyset(&terminate);
  sigaddset(&terminate, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &terminate, &before), 0);
  std::string why;
  const HRESULT launched = LaunchService(QUILLORY_SERVICE_EXECUTABLE, {}, &why);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  close(leaked);
  ASSERT_EQ(launched, S_OK) << why;
  EXPECT_TRUE(why.empty());

  // The service names its pid in its log in the state directory.
  pid_t service = 0;
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::smatch match;
        const std::string log = LogText();
        if (!std::regex_search(log, match, std::regex("started, pid ([0-9]+)"))) return false;
        service = std::stoi(match[1]);
        return true;
      },
      milliseconds(20'000)))
      << "no start in the log";
  // LaunchService returned while the service goes on: it answers.
  EXPECT_TRUE(ServiceAnswers());

  ProcessStatus status;
  ASSERT_TRUE(ReadStatus(service, &status));
  // A session of its own, whose leader (the launcher's first child) has gone, so that the
  // service can never gain a terminal.
  EXPECT_NE(status.session, getsid(0));
  EXPECT_NE(status.session, service);
  EXPECT_EQ(status.group, status.session);
  EXPECT_EQ(kill(status.session, 0), -1);
  EXPECT_EQ(status.terminal, 0);
  const std::string fds = "/proc/" + std::to_string(service) + "/fd/";
  for (int fd = 0; fd <= 2; ++fd) EXPECT_EQ(LinkOf(fds + std::to_string(fd)), "/dev/null") << fd;
  for (const auto& entry : std::filesystem::directory_iterator(fds)) {
    EXPECT_NE(LinkOf(entry.path()), leaked_path) << entry.path();
  }
  EXPECT_EQ(LinkOf("/proc/" + std::to_string(service) + "/cwd"), "/");

  ASSERT_EQ(kill(service, SIGTERM), 0);
  int exit_status = 0;
  const bool ended = WaitUntil([&] { return waitpid(service, &exit_status, WNOHANG) == service; },
                               milliseconds(20'000));
  if (!ended) {
    kill(service, SIGKILL);
    waitpid(service, &exit_status, 0);
  }
  ASSERT_TRUE(ended) << "SIGTERM did not end the service";
  EXPECT_TRUE(WIFEXITED(exit_status) && WEXITSTATUS(exit_status) == 0) << exit_status;
}

// Makes close_range fail with ENOSYS in this process and what it starts, as on a kernel
// that does not have it.
bool DenyCloseRange() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_close_range, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

TEST_F(ServiceLauncherTest, NoDescriptorLeaksWhereTheKernelHasNoCloseRange) {
  const std::string leaked_path = root_.Join("leaked");
  const std::string listing = root_.Join("descriptors");
  // What the started program has open, once it has been started.
  const std::string script = "for fd in /proc/$$/fd/*; do readlink \"$fd\"; done > " + listing +
                             ".part; mv " + listing + ".part " + listing;
  // In a child, so that the filter stays out of this process.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (!DenyCloseRange() || open(leaked_path.c_str(), O_WRONLY | O_CREAT, 0600) < 0) _exit(2);
    std::string why;
    _exit(LaunchService("/bin/sh", {"-c", script}, &why) == S_OK ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(listing); }, milliseconds(20'000)));
  const std::string descriptors = ReadFile(listing);
  EXPECT_EQ(descriptors.find(leaked_path), std::string::npos) << descriptors;
  EXPECT_NE(descriptors.find("/dev/null"), std::string::npos) << descriptors;
  // The shell, orphaned to this subreaper, is reaped here.
  EXPECT_TRUE(WaitUntil([] { return waitpid(-1, nullptr, WNOHANG) > 0; }, milliseconds(10'000)));
}

TEST_F(ServiceLauncherTest, AProxyLoginOfTheCallerDoesNotReachTheService) {
  const std::string environment = root_.Join("environment");
  const std::string script = "tr '\\0' '\\n' < /proc/$$/environ > " + environment + ".part; mv " +
                             environment + ".part " + environment;
  setenv("http_proxy", "http://user:pr0xy-secret@127.0.0.1:9", 1);
  setenv("HTTPS_PROXY", "http://other:s3cond-secret@127.0.0.1:9", 1);
  setenv("no_proxy", "user:kept@example.org", 1);
  setenv("all_proxy", "http://127.0.0.1:8", 1);
  std::string why;
  const HRESULT launched = LaunchService("/bin/sh", {"-c", script}, &why);
  for (const char* name : {"http_proxy", "HTTPS_PROXY", "no_proxy", "all_proxy"}) unsetenv(name);
  ASSERT_EQ(launched, S_OK) << why;
  ASSERT_TRUE(
      WaitUntil([&] { return std::filesystem::exists(environment); }, milliseconds(20'000)));
  const std::string given = "\n" + ReadFile(environment);
  EXPECT_EQ(given.find("secret"), std::string::npos) << given;
  // Variables without a login, and the ones that name no proxy, go on as they were.
  EXPECT_NE(given.find("\nall_proxy=http://127.0.0.1:8\n"), std::string::npos) << given;
  EXPECT_NE(given.find("\nno_proxy=user:kept@example.org\n"), std::string::npos) << given;
  EXPECT_NE(given.find("\nHOME="), std::string::npos) << given;
  EXPECT_TRUE(WaitUntil([] { return waitpid(-1, nullptr, WNOHANG) > 0; }, milliseconds(10'000)));
}

TEST_F(ServiceLauncherTest, SaysWhyTheServiceCannotStart) {
  const std::string not_executable = root_.Join("quillory-service");
  ASSERT_TRUE(ReplaceFile(not_executable, "#!/bin/sh\n"));
  ASSERT_EQ(chmod(not_executable.c_str(), 0644), 0);
  const struct {
    std::string executable;
    HRESULT result;
    const char* words;
  } cases[] = {
      {root_.Join("missing/quillory-service"), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND),
       "No such file or directory"},
      {not_executable, E_ACCESSDENIED, "Permission denied"},
      {root_.path(), E_ACCESSDENIED, "Permission denied"},
  };
  for (const auto& failing : cases) {
    SCOPED_TRACE(failing.executable);
    std::string why;
    EXPECT_EQ(LaunchService(failing.executable, {}, &why), failing.result);
    EXPECT_NE(why.find(failing.executable), std::string::npos) << why;
    EXPECT_NE(why.find(failing.words), std::string::npos) << why;
    // The process that could not run the executable has ended (and, orphaned to this
    // subreaper, is reaped here).
    EXPECT_TRUE(WaitUntil([] { return waitpid(-1, nullptr, WNOHANG) > 0; }, milliseconds(10'000)));
  }
}

}  // namespace
