/*
 * Gives the daemon tests a private environment, a host that records what it is told, and control
 * over real service processes. SetUp changes this process's environment, and each ServiceChild
 * inherits it, so a test and its service agree on the directories and the socket. Tests then poll
 * with WaitUntil or ServiceAnswers instead of sleeping for a fixed time. ServiceChild reaps the
 * process that it started; EndAdoptedChildren clears up children that no such object owns.
 */
#include "tests/service/daemon/daemon_test_support.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include "service/channel/private_directory.h"
#include "service/channel/service_connection.h"
#include "service/channel/service_socket_name.h"

// POSIX leaves this declaration to the program. It is what passes the variables set below to a
// spawned service.
extern char** environ;

void DaemonTest::SetUp() {
  ASSERT_EQ(mkdir(root_.Join("run").c_str(), 0700), 0);
  setenv("XDG_STATE_HOME", root_.Join("state").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", root_.Join("run").c_str(), 1);
  setenv("QUILLORY_SERVICE_IDLE_SECONDS", "60", 1);
  // A test run by a supervisor is no supervisor's service.
  for (const char* variable :
       {"LISTEN_FDS", "LISTEN_PID", "LISTEN_FDNAMES", "NOTIFY_SOCKET", "JOURNAL_STREAM"}) {
    unsetenv(variable);
  }
}

// weakly_canonical resolves links yet accepts a path whose last parts do not exist, so the name
// can be asked for before a service has made the directory.
std::string DaemonTest::SocketName() const {
  return ServiceSocketName(std::filesystem::weakly_canonical(StateDirectory()).string());
}

// The mutex guards every recorded field, so a test can read or change them while another thread
// reports to the host.
bool RecordingHost::HasWork() {
  std::lock_guard lock(mutex_);
  return has_work_;
}

void RecordingHost::OnWake() {
  std::lock_guard lock(mutex_);
  ++wakes_;
}

void RecordingHost::OnCredentials(const GUID& job, std::uint32_t file_index, std::string_view url) {
  std::lock_guard lock(mutex_);
  // The URL is copied, as the view need not stay valid after the call.
  credentials_.push_back({job, file_index, std::string(url)});
}

void RecordingHost::OnProxyLogin(const GUID& job, std::string_view variable,
                                 std::string_view value) {
  std::lock_guard lock(mutex_);
  proxy_logins_.push_back({job, std::string(variable), std::string(value)});
}

void RecordingHost::SetHasWork(bool has_work) {
  std::lock_guard lock(mutex_);
  has_work_ = has_work;
}

int RecordingHost::wakes() {
  std::lock_guard lock(mutex_);
  return wakes_;
}

// Returns a copy made under the lock, so the caller can go through it while more is recorded.
std::vector<RecordingHost::Credentials> RecordingHost::credentials() {
  std::lock_guard lock(mutex_);
  return credentials_;
}

std::vector<RecordingHost::ProxyLogin> RecordingHost::proxy_logins() {
  std::lock_guard lock(mutex_);
  return proxy_logins_;
}

ServiceChild::ServiceChild(const std::vector<std::string>& arguments, const std::string& error_file,
                           const std::string& output_file) {
  std::vector<std::string> argv = {QUILLORY_SERVICE_EXECUTABLE};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<char*> pointers;
  // These pointers lead into the strings of argv, so they are taken only once argv is complete:
  // growing it later could move the strings.
  for (std::string& argument : argv) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO,
                                   output_file.empty() ? "/dev/null" : output_file.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // O_TRUNC drops what an earlier child left in the same file, so a test that needs both outputs
  // has to name two files.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO,
                                   error_file.empty() ? "/dev/null" : error_file.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The path is used as it is, without a search on PATH. A failed spawn leaves the pid
  // unspecified; -1 makes Wait and the destructor leave it alone.
  if (posix_spawn(&pid_, pointers[0], &actions, nullptr, pointers.data(), environ) != 0) {
    pid_ = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
}

ServiceChild::~ServiceChild() {
  // Once reaped, the pid may belong to an unrelated process, which must not be killed.
  if (pid_ <= 0 || reaped_) return;
  kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
}

// Gives the exit status, -1 when the child never started or was ended by a signal, and -2 when it
// still runs at the timeout. The status is kept, because a child can be reaped only once; later
// calls answer from it.
int ServiceChild::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  if (!reaped_) {
    const bool ended =
        WaitUntil([this] { return waitpid(pid_, &status_, WNOHANG) == pid_; }, timeout);
    if (!ended) return -2;
    reaped_ = true;
  }
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Tested before the deadline, so a timeout of zero still tries once. With 25 ms the tries come
    // at about 0, 10, 20 and 30 ms.
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool ServiceAnswers() {
  std::unique_ptr<PrivateDirectory> runtime;
  std::unique_ptr<ServiceConnection> connection;
  std::unique_ptr<PrivateDirectory> state;
  std::string name;
  // The order matters: the state directory gives the name, and the name and the runtime directory
  // give the connection. The first failure ends the chain with false. The last step wakes the
  // service, so asking is not without effect on it.
  return SUCCEEDED(PrivateDirectory::OpenState(&state)) &&
         SUCCEEDED(ServiceSocketNameOf(*state, &name)) &&
         SUCCEEDED(PrivateDirectory::OpenRuntime(&runtime)) &&
         SUCCEEDED(ServiceConnection::Connect(*runtime, name, &connection)) &&
         SUCCEEDED(connection->Wake());
}

// One pid for each start, in the order of the log: two starts logged with pids 12 and 34 give 12,
// 34.
std::vector<pid_t> LoggedServicePids(const std::string& log) {
  std::vector<pid_t> pids;
  static const std::regex started("started, pid ([0-9]+)");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), started);
       it != std::sregex_iterator(); ++it) {
    pids.push_back(std::stoi((*it)[1]));
  }
  return pids;
}

namespace {

// The children of this process, from /proc/PID/stat (its parent is the field after the
// state, which follows the command's closing parenthesis).
std::vector<pid_t> Children() {
  std::vector<pid_t> children;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = ReadFile(entry.path().string() + "/stat");
    // The last parenthesis counts, since a command may hold some itself: "42 (a) b) S 7" leaves "
    // S 7", which reads as state S and parent 7.
    const std::size_t end = stat.rfind(')');
    if (end == std::string::npos) continue;
    std::istringstream fields(stat.substr(end + 1));
    char state = '?';
    pid_t parent = 0;
    if (fields >> state >> parent && parent == getpid()) children.push_back(std::stoi(name));
  }
  return children;
}

}  // namespace

// Ends every child of this process, including one that a ServiceChild still holds, so call it when
// no service is needed any more.
void EndAdoptedChildren() {
  for (pid_t child : Children()) {
    kill(child, SIGKILL);
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  // Collects children that have ended but were not in the list, without waiting for any that still
  // run.
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}
