#include "tests/service_reaper.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

namespace {

// The whole of a file under /proc, read with read(2): a process that ends meanwhile fails
// the read (ESRCH), which gives an empty text rather than the exception a stream would throw
// from a listener. Its environment may take many pages, so it is read to its end.
std::string ReadProcFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t length = read(fd, buffer, sizeof buffer);
    if (length < 0 && errno == EINTR) continue;
    if (length < 0) text.clear();
    if (length <= 0) break;
    text.append(buffer, static_cast<std::size_t>(length));
  }
  close(fd);
  return text;
}

// The NUL-separated entries of /proc/PID/cmdline or /proc/PID/environ.
bool HasEntry(const std::string& entries, const std::string& wanted) {
  for (std::size_t start = 0; start < entries.size();) {
    const std::size_t end = std::min(entries.find('\0', start), entries.size());
    if (entries.compare(start, end - start, wanted) == 0) return true;
    start = end + 1;
  }
  return false;
}

// True when `pid` (its /proc name) is a live, not yet ended child of this process that runs
// a service program. The parent is the field after the state, which follows the command's
// closing parenthesis (the command itself may hold anything).
bool IsServiceChild(const std::string& pid) {
  const std::string stat = ReadProcFile("/proc/" + pid + "/stat");
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return false;
  char state = 0;
  long parent = 0;
  if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &parent) != 2) return false;
  if (parent != getpid() || state == 'Z') return false;
  char exe[PATH_MAX];
  const ssize_t length = readlink(("/proc/" + pid + "/exe").c_str(), exe, sizeof exe - 1);
  if (length <= 0) return false;
  const std::string program(exe, static_cast<std::size_t>(length));
  // Also a program replaced on disk while it runs ("quillory-service (deleted)").
  return std::string_view(program).substr(program.rfind('/') + 1).starts_with("quillory-service");
}

// The service children whose /proc name `keep` accepts.
template <typename Keep>
std::vector<pid_t> ServiceChildrenThat(const Keep& keep) {
  std::vector<pid_t> found;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    if (IsServiceChild(entry->d_name) && keep(std::string(entry->d_name))) {
      found.push_back(static_cast<pid_t>(pid));
    }
  }
  closedir(proc);
  return found;
}

void BecomeSubreaper() {
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    std::fprintf(stderr, "cannot become the subreaper of the test's descendants\n");
    std::abort();
  }
}

class ServiceReaper final : public ::testing::EmptyTestEventListener {
 public:
  // Again at every test: a test may have given the role up in its own teardown.
  void OnTestStart(const ::testing::TestInfo&) override { BecomeSubreaper(); }
  void OnTestEnd(const ::testing::TestInfo&) override { EndServiceChildren(); }
  // What a suite's own set-up started, and anything left at the very end.
  void OnTestSuiteEnd(const ::testing::TestSuite&) override { EndServiceChildren(); }
  void OnTestProgramEnd(const ::testing::UnitTest&) override { EndServiceChildren(); }
};

[[maybe_unused]] const bool kInstalled = [] {
  // From the start, so that a suite's set-up is covered too.
  BecomeSubreaper();
  ::testing::UnitTest::GetInstance()->listeners().Append(new ServiceReaper);
  return true;
}();

}  // namespace

std::vector<pid_t> ServiceChildren() {
  return ServiceChildrenThat([](const std::string&) { return true; });
}

std::vector<pid_t> ServiceChildrenOn(const std::string& state_home) {
  return ServiceChildrenThat([&](const std::string& pid) {
    return !HasEntry(ReadProcFile("/proc/" + pid + "/cmdline"), "--list") &&
           HasEntry(ReadProcFile("/proc/" + pid + "/environ"), "XDG_STATE_HOME=" + state_home);
  });
}

void EndServiceChildren() {
  for (pid_t pid : ServiceChildren()) KillChild(pid);
}

int WaitForChildExit(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t result = waitpid(pid, &status, WNOHANG);
    if (result == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (result < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= deadline) return -2;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void KillChild(pid_t pid) {
  kill(pid, SIGKILL);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}
