// A service process that a client starts on demand is detached from it: it would outlive the
// test that made the client. Every test program is the subreaper of its descendants, so such
// a service becomes its child, and each test ends with every service among its children
// ended by its process id and reaped.
#include "tests/service_reaper.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

std::vector<pid_t> ServiceChildren() {
  std::vector<pid_t> found;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long parent = 0;
    if (std::sscanf(text.c_str() + close + 1, " %c %ld", &state, &parent) != 2) continue;
    if (parent != getpid()) continue;
    char exe[PATH_MAX];
    const ssize_t length =
        readlink(("/proc/" + std::string(entry->d_name) + "/exe").c_str(), exe, sizeof exe - 1);
    if (state == 'Z' || length <= 0) continue;
    const std::string program(exe, static_cast<std::size_t>(length));
    const std::string base = program.substr(program.rfind('/') + 1);
    if (base.rfind("quillory-service", 0) == 0) found.push_back(static_cast<pid_t>(pid));
  }
  closedir(proc);
  return found;
}

void EndServiceChildren() {
  for (pid_t pid : ServiceChildren()) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

namespace {

class ServiceReaper final : public ::testing::EmptyTestEventListener {
 public:
  // Again at every test: a test may have given the role up in its own teardown.
  void OnTestStart(const ::testing::TestInfo&) override { prctl(PR_SET_CHILD_SUBREAPER, 1); }
  void OnTestEnd(const ::testing::TestInfo&) override { EndServiceChildren(); }
};

[[maybe_unused]] const bool kInstalled = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new ServiceReaper);
  return true;
}();

}  // namespace
