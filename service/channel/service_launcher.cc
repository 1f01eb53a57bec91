#include "service/channel/service_launcher.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string_view>

#include "service/channel/unique_fd.h"
#include "service/store/transfer_environment.h"
#include "service/text/system_errors.h"

extern char** environ;

namespace {

// Reports errno through the pipe: the program could not be run.
[[noreturn]] void Fail(int report) {
  const int error = errno;
  [[maybe_unused]] const ssize_t ignored = write(report, &error, sizeof error);
  _exit(127);
}

// Marks every descriptor from 3 on close-on-exec: rather than closed, so that the report
// pipe stays open until the exec. A kernel older than 5.11 has no close_range with this
// flag; each descriptor below `limit` (the highest the process may have) is marked then.
void CloseOnExecFrom3(int limit) {
  if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  for (int fd = 3; fd < limit; ++fd) {
    const int flags = fcntl(fd, F_GETFD);
    if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

// The grandchild, between fork and exec: only async-signal-safe calls, since the caller may
// have threads whose locks were copied in any state.
[[noreturn]] void ExecuteDetached(const char* executable, char* const* argv, char* const* envp,
                                  int null_device, int descriptor_limit, int report) {
  if (dup2(null_device, STDIN_FILENO) < 0 || dup2(null_device, STDOUT_FILENO) < 0 ||
      dup2(null_device, STDERR_FILENO) < 0) {
    Fail(report);
  }
  // Descriptors the caller left inheritable would otherwise live as long as the service.
  CloseOnExecFrom3(descriptor_limit);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    sigaction(signal_number, &default_action, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // The service must not keep the client's working directory busy (an unmount, say).
  if (chdir("/") != 0) Fail(report);
  execve(executable, argv, envp);
  Fail(report);
}

// The caller's environment without what is the caller's alone: the variables a supervisor
// gives the process it supervises, which would make the service take the caller's socket or
// talk to its supervisor, and the proxy variables that carry a login. The service takes a
// transfer's settings from its job, and a job's logins from the clients that hold them, for
// as long as the job lasts (transfer_environment.h): its own environment would keep the
// password of whichever client started it for the service's whole life.
std::vector<char*> ServiceEnvironment() {
  std::vector<char*> kept;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    static constexpr std::string_view kSupervisorVariables[] = {"LISTEN_FDS", "LISTEN_PID",
                                                                "LISTEN_FDNAMES", "NOTIFY_SOCKET"};
    const std::string_view variable(*entry);
    const std::size_t equals = variable.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view name = variable.substr(0, equals);
    if (std::find(std::begin(kSupervisorVariables), std::end(kSupervisorVariables), name) !=
            std::end(kSupervisorVariables) ||
        (IsProxyVariable(name) && HasProxyLogin(variable.substr(equals + 1)))) {
      continue;
    }
    kept.push_back(*entry);
  }
  kept.push_back(nullptr);
  return kept;
}

// One past the highest descriptor this process can hold: the hard limit, since the soft one
// may have been lowered below descriptors already open. The kernel keeps it within
// fs.nr_open, whose default ceiling stands in when it cannot be read.
int DescriptorLimit() {
  constexpr rlim_t kDefaultNrOpen = 1 << 20;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max == RLIM_INFINITY) {
    return static_cast<int>(kDefaultNrOpen);
  }
  return static_cast<int>(std::min<rlim_t>(limit.rlim_max, INT_MAX));
}

std::string CannotStart(const std::string& executable, int error) {
  return "cannot start the service executable " + executable + ": " + std::strerror(error);
}

}  // namespace

HRESULT LaunchService(const std::string& executable, const std::vector<std::string>& arguments,
                      std::string* why) {
  why->clear();
  // Everything the children need is made before the fork: they may not allocate.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(executable.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  const std::vector<char*> envp = ServiceEnvironment();
  const int descriptor_limit = DescriptorLimit();
  UniqueFd null_device(open("/dev/null", O_RDWR | O_CLOEXEC));
  int report_pipe[2];
  if (!null_device.valid() || pipe2(report_pipe, O_CLOEXEC) != 0) {
    const int error = errno;
    *why = CannotStart(executable, error);
    return HresultFromErrno(error);
  }
  UniqueFd report_read(report_pipe[0]);
  UniqueFd report_write(report_pipe[1]);

  // Two forks: the child makes a session and forks the service, then ends at once, so the
  // service is nobody's child here and its session leader is no process we wait for.
  const pid_t child = fork();
  if (child < 0) {
    const int error = errno;
    *why = CannotStart(executable, error);
    return HresultFromErrno(error);
  }
  if (child == 0) {
    if (setsid() < 0) Fail(report_write.get());
    const pid_t grandchild = fork();
    if (grandchild < 0) Fail(report_write.get());
    if (grandchild == 0) {
      ExecuteDetached(argv[0], argv.data(), envp.data(), null_device.get(), descriptor_limit,
                      report_write.get());
    }
    _exit(0);
  }
  report_write.Reset();
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }

  // The pipe ends when the service has been executed (close-on-exec) or has failed to be,
  // after writing why: this wait is as long as a fork and an exec.
  int error = 0;
  ssize_t got;
  do {
    got = read(report_read.get(), &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  if (got == 0) return S_OK;
  if (got != static_cast<ssize_t>(sizeof error)) {
    *why = "cannot start the service executable " + executable + ": it ended before running";
    return E_FAIL;
  }
  *why = CannotStart(executable, error);
  return HresultFromErrno(error);
}
