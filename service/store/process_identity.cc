#include "service/store/process_identity.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <new>
#include <random>
#include <string_view>
#include <thread>

#include "service/store/store_directory.h"
#include "service/text/system_errors.h"

namespace {

constexpr char kLockFolder[] = "transferrers";

// A prober holds a lock file for a moment only; a claim waits this long for it to let go.
constexpr int kLockAttempts = 1000;
constexpr std::chrono::milliseconds kLockRetryInterval(1);

// This process's identity and the locks that keep it alive.
struct Identity {
  std::mutex mutex;
  ProcessIdentity::Token token{};  // made on first use
  // Store folder → the open lock file there, kept open (and locked) until the process ends.
  using HeldLocks = std::map<std::string, int>;
  HeldLocks held;
};

void LockBeforeFork();
void UnlockInParent();
void ForgetInChild();

// Never destroyed: the locks are held until the process is gone, static destructors included.
Identity& State() {
  static Identity* const state = [] {
    auto* made = new Identity;
    pthread_atfork(&LockBeforeFork, &UnlockInParent, &ForgetInChild);
    return made;
  }();
  return *state;
}

// Held across fork, so that the child finds the state whole, not half changed by another
// thread.
void LockBeforeFork() { State().mutex.lock(); }
void UnlockInParent() { State().mutex.unlock(); }

// The child shares the parent's open lock files: closing its descriptors leaves the parent's
// locks held, and the child names itself anew. It frees nothing: another thread of the parent
// may have held the allocator's lock at the fork (a sanitizer's allocator does not reset it in
// the child), and a free would then wait forever. The entries are moved aside and kept.
void ForgetInChild() {
  Identity& state = State();
  for (const auto& [directory, fd] : state.held) close(fd);
  alignas(Identity::HeldLocks) static unsigned char set_aside[sizeof(Identity::HeldLocks)];
  new (set_aside) Identity::HeldLocks(std::move(state.held));
  state.held.clear();  // moved from: empty already, nothing to free
  state.token = {};
  state.mutex.unlock();
}

ProcessIdentity::Token NewToken() {
  ProcessIdentity::Token token{};
  std::size_t filled = 0;
  while (filled < token.size()) {
    ssize_t got = getrandom(token.data() + filled, token.size() - filled, 0);
    if (got > 0) {
      filled += static_cast<std::size_t>(got);
    } else if (errno != EINTR) {
      break;
    }
  }
  if (filled < token.size()) {
    std::random_device random;
    for (auto& byte : token) byte = static_cast<std::uint8_t>(random());
  }
  if (token == ProcessIdentity::Token{}) token[0] = 1;  // all zero names nobody
  return token;
}

// The token of this process, made when it has none; the state's mutex held.
const ProcessIdentity::Token& TokenLocked(Identity& state) {
  if (state.token == ProcessIdentity::Token{}) state.token = NewToken();
  return state.token;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Field 22 of /proc/PID/stat, the start time in clock ticks since boot; 0 when unreadable
// or when the process has ended and only waits to be reaped (a zombie).
std::int64_t StartTicks(std::int64_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name, field 2, may hold spaces and parentheses: count from its last ')'.
  std::size_t position = text.rfind(')');
  if (position == std::string::npos) return 0;
  const char* cursor = text.c_str() + position + 1;
  while (*cursor == ' ') ++cursor;
  if (*cursor == 'Z' || *cursor == 'X') return 0;
  for (int field = 3; field < 22; ++field) {
    while (*cursor == ' ') ++cursor;
    while (*cursor != ' ' && *cursor != '\0') ++cursor;
  }
  return std::strtoll(cursor, nullptr, 10);
}

bool LegacyProcessAlive(const ProcessIdentity& identity) {
  if (kill(static_cast<pid_t>(identity.legacy_pid), 0) != 0 && errno == ESRCH) return false;
  std::int64_t start = StartTicks(identity.legacy_pid);
  return start != 0 && start == identity.legacy_start_ticks;
}

// Opens, locks and checks the lock file at `path`; the descriptor, or -1 with *result set.
int TakeLock(const std::string& path, HRESULT* result) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) {
      *result = HresultFromErrno(errno);
      return -1;
    }
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != geteuid()) {
      close(fd);
      *result = E_ACCESSDENIED;
      return -1;
    }
    int locked = -1;
    for (int wait = 0; wait < kLockAttempts; ++wait) {
      locked = flock(fd, LOCK_EX | LOCK_NB);
      if (locked == 0 || (errno != EWOULDBLOCK && errno != EINTR)) break;
      std::this_thread::sleep_for(kLockRetryInterval);
    }
    if (locked != 0) {
      *result = HresultFromErrno(errno);
      close(fd);
      return -1;
    }
    // Removed by someone who found it without a holder between our open and our lock: the
    // lock must be on the file that the name leads to.
    struct stat named {};
    if (lstat(path.c_str(), &named) == 0 && SameFile(named, status)) {
      *result = S_OK;
      return fd;
    }
    close(fd);
  }
  *result = E_FAIL;
  return -1;
}

// True while someone holds the lock file at `path`; one found without a holder is removed.
bool ProbeLockFile(const std::string& path) {
  // A fresh open file description, so that the probe's lock is its own; non-blocking, so that
  // something other than a file planted at the name cannot hold the probe up.
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno != ENOENT && errno != ENOTDIR && errno != ELOOP;
  struct stat status {};
  bool alive = true;
  if (fstat(fd, &status) == 0 && !S_ISREG(status.st_mode)) {
    alive = false;  // no process of ours locks anything but its regular file
  } else if (flock(fd, LOCK_SH | LOCK_NB) == 0) {
    // Shared, so that probers never take each other for the holder.
    alive = false;
    struct stat named {};
    if (lstat(path.c_str(), &named) == 0 && SameFile(named, status)) unlink(path.c_str());
  }
  close(fd);
  return alive;
}

// Removes the lock files of the processes that died with no claim left for a reader to
// probe (a run whose job was transferred, say), so that they do not pile up: whoever takes a
// lock first clears the folder of those without a holder.
void RemoveDeadLocks(const std::string& folder) {
  DIR* listing = opendir(folder.c_str());
  if (listing == nullptr) return;
  while (const dirent* entry = readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name.size() == 2 * sizeof(ProcessIdentity::Token) + 5 && name.ends_with(".lock")) {
      ProbeLockFile(folder + "/" + std::string(name));
    }
  }
  closedir(listing);
}

}  // namespace

std::string ProcessLockPath(const std::string& store_directory,
                            const ProcessIdentity::Token& token) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string path = store_directory + "/" + kLockFolder + "/";
  for (std::uint8_t byte : token) {
    path += kHex[byte >> 4];
    path += kHex[byte & 0xF];
  }
  return path + ".lock";
}

ProcessIdentity CurrentProcess() {
  Identity& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  ProcessIdentity identity;
  identity.token = TokenLocked(state);
  return identity;
}

HRESULT HoldProcessLock(const std::string& store_directory) {
  Identity& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  const ProcessIdentity::Token& token = TokenLocked(state);
  if (state.held.count(store_directory) != 0) return S_OK;
  const std::string folder = store_directory + "/" + kLockFolder;
  std::string detail;
  if (HRESULT hr = PreparePrivateDirectory(folder, &detail); FAILED(hr)) return hr;
  RemoveDeadLocks(folder);
  HRESULT result = E_FAIL;
  int fd = TakeLock(ProcessLockPath(store_directory, token), &result);
  if (fd < 0) return result;
  state.held.emplace(store_directory, fd);
  return S_OK;
}

bool IsProcessAlive(const ProcessIdentity& identity) {
  if (identity.token == ProcessIdentity::Token{}) {
    return identity.legacy_pid != 0 && LegacyProcessAlive(identity);
  }
  if (identity == CurrentProcess()) return true;
  if (identity.store_directory.empty()) return false;
  return ProbeLockFile(ProcessLockPath(identity.store_directory, identity.token));
}

BG_JOB_STATE VisibleJobState(const JobRecord& record) {
  if (!IsActiveState(record.state)) return record.state;
  if (record.transferrer == CurrentProcess()) return record.state;
  if (record.state == BG_JOB_STATE_QUEUED) return record.state;
  return IsProcessAlive(record.transferrer) ? record.state : BG_JOB_STATE_QUEUED;
}
