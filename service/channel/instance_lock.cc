#include "service/channel/instance_lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "service/text/system_errors.h"

namespace {

UniqueFd OpenLockFile(const PrivateDirectory& state) {
  // The file is never removed: removing it would let a newcomer lock a new file while an
  // older process still holds the old one.
  return UniqueFd(
      openat(state.fd(), kInstanceLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
}

// flock without waiting: 0, or the errno.
int TryLock(int file) {
  int result;
  do {
    result = flock(file, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  return result == 0 ? 0 : errno;
}

void WritePid(int file) {
  const std::string text = std::to_string(getpid()) + "\n";
  // Only a help to whoever looks for the holder: the lock holds without it.
  if (ftruncate(file, 0) == 0) {
    [[maybe_unused]] const ssize_t ignored = pwrite(file, text.data(), text.size(), 0);
  }
}

pid_t ReadPid(int file) {
  char text[32] = {};
  const ssize_t got = pread(file, text, sizeof text - 1, 0);
  if (got <= 0) return 0;
  char* end = nullptr;
  const long pid = std::strtol(text, &end, 10);
  return end != text && *end == '\n' && pid > 0 ? static_cast<pid_t>(pid) : 0;
}

// True when process `pid` has a descriptor open on the file with `lock`'s device and inode.
bool HasOpen(pid_t pid, const struct stat& lock) {
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* descriptors = opendir(folder.c_str());
  if (descriptors == nullptr) return false;
  bool found = false;
  while (dirent* entry = readdir(descriptors)) {
    struct stat status {};
    if (entry->d_name[0] != '.' && stat((folder + "/" + entry->d_name).c_str(), &status) == 0 &&
        status.st_dev == lock.st_dev && status.st_ino == lock.st_ino) {
      found = true;
      break;
    }
  }
  closedir(descriptors);
  return found;
}

}  // namespace

HRESULT InstanceLock::TryAcquire(const PrivateDirectory& state,
                                 std::unique_ptr<InstanceLock>* lock) {
  lock->reset();
  UniqueFd file = OpenLockFile(state);
  if (!file.valid()) return HresultFromErrno(errno);
  if (const int error = TryLock(file.get()); error != 0) {
    return error == EWOULDBLOCK ? S_FALSE : HresultFromErrno(error);
  }
  WritePid(file.get());
  lock->reset(new InstanceLock(std::move(file)));
  return S_OK;
}

HRESULT InstanceLock::CheckOpens(const PrivateDirectory& state) {
  return OpenLockFile(state).valid() ? S_OK : HresultFromErrno(errno);
}

HRESULT InstanceLock::FindHolder(const PrivateDirectory& state, pid_t* pid) {
  *pid = 0;
  UniqueFd file = OpenLockFile(state);
  struct stat status {};
  if (!file.valid() || fstat(file.get(), &status) != 0) return HresultFromErrno(errno);
  // The holder writes its pid just after it has the lock; a look in between finds the last
  // holder's, or none.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (;;) {
    if (const int error = TryLock(file.get()); error != EWOULDBLOCK) {
      return error == 0 ? S_FALSE : HresultFromErrno(error);
    }
    if (const pid_t holder = ReadPid(file.get()); holder > 0 && HasOpen(holder, status)) {
      *pid = holder;
      return S_OK;
    }
    if (std::chrono::steady_clock::now() >= deadline) return E_FAIL;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}
