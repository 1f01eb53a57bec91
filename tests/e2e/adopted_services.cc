/*
 * Lets a test process take in detached services, find them through /proc and end them. While a
 * ServiceAdoption lives, orphaned descendants become children of this process, which is what
 * ServiceChildren looks for and what lets waitpid reap them. The adoption therefore has to exist
 * before the service loses its own parent.
 */
#include "tests/e2e/adopted_services.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/service/servers/test_files.h"

namespace {

// Live ServiceAdoption objects. The subreaper flag belongs to the whole process, so the first
// object sets it and the last one clears it.
int adoptions = 0;

// The parent's pid from /proc/PID/stat: the field after the state, which follows the
// command's closing parenthesis (the command itself may hold anything).
pid_t ParentOf(const std::string& pid) {
  const std::string stat = ReadFile("/proc/" + pid + "/stat");
  // Searches from the end, as the command may contain a parenthesis itself: "12 (a) b) S 7" leaves
  // " S 7", so the parent is 7.
  const std::size_t end = stat.rfind(')');
  if (end == std::string::npos) return 0;
  std::istringstream fields(stat.substr(end + 1));
  char state = '?';
  pid_t parent = 0;
  // A zombie has ended and merely waits to be reaped, so it gets parent 0 and never counts as a
  // live child.
  if (!(fields >> state >> parent) || state == 'Z') return 0;
  return parent;
}

// The NUL-separated entries of /proc/PID/cmdline or /proc/PID/environ.
std::vector<std::string> Entries(const std::string& path) {
  std::vector<std::string> entries;
  std::istringstream text(ReadFile(path));
  for (std::string entry; std::getline(text, entry, '\0');) entries.push_back(entry);
  return entries;
}

// Compares whole entries, so a store at /a is not taken for one at /a/b.
bool Contains(const std::vector<std::string>& entries, const std::string& wanted) {
  for (const std::string& entry : entries) {
    if (entry == wanted) return true;
  }
  return false;
}

}  // namespace

ServiceAdoption::ServiceAdoption() {
  if (adoptions++ == 0 && prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    throw std::runtime_error("cannot become the subreaper of the test's descendants");
  }
}

ServiceAdoption::~ServiceAdoption() {
  if (--adoptions == 0) prctl(PR_SET_CHILD_SUBREAPER, 0);
}

std::vector<pid_t> ServiceChildren(const std::string& program, const std::string& state_home) {
  std::vector<pid_t> services;
  std::error_code error;
  // The exe link in /proc holds a resolved path, so the wanted program is resolved as well before
  // the two are compared.
  const std::filesystem::path wanted = std::filesystem::canonical(program, error);
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    // Comes before the other reads, so that exe, cmdline and environ are opened just for children
    // of this process.
    if (ParentOf(pid) != getpid()) continue;
    std::error_code unreadable;
    if (std::filesystem::read_symlink(entry.path() / "exe", unreadable) != wanted) continue;
    if (Contains(Entries(entry.path().string() + "/cmdline"), "--list")) continue;
    if (!Contains(Entries(entry.path().string() + "/environ"), "XDG_STATE_HOME=" + state_home)) {
      continue;
    }
    services.push_back(std::stoi(pid));
  }
  return services;
}

int WaitForChildExit(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t result = waitpid(pid, &status, WNOHANG);
    if (result == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (result < 0 && errno != EINTR) return -1;
    // Checked after waitpid, so even a limit of zero looks at the child once.
    if (std::chrono::steady_clock::now() >= deadline) return -2;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void KillChild(pid_t pid) {
  kill(pid, SIGKILL);
  // Reaps without a time limit, since SIGKILL cannot be caught or ignored; a wait cut short by a
  // signal is started again.
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}
