/*
 * Judges whether the running program file is still at the path it started from, by taking its
 * path, device and inode once and comparing them with a new stat on each call of Replaced.
 */
#include "service/daemon/executable_watch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>

namespace {

constexpr char kSelf[] = "/proc/self/exe";
constexpr char kDeleted[] = " (deleted)";

std::string ReadSelfLink() {
  char target[PATH_MAX];
  const ssize_t length = readlink(kSelf, target, sizeof target);
  return length > 0 && static_cast<std::size_t>(length) < sizeof target
             ? std::string(target, static_cast<std::size_t>(length))
             : std::string();
}

bool EndsWithDeleted(const std::string& path) {
  const std::string suffix = kDeleted;
  return path.size() > suffix.size() &&
         path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

std::unique_ptr<ExecutableWatch> ExecutableWatch::OfThisProcess() {
  std::string path = ReadSelfLink();
  struct stat running {};
  // stat of the link reaches the running file itself, deleted or not.
  if (path.empty() || stat(kSelf, &running) != 0) return nullptr;
  return std::unique_ptr<ExecutableWatch>(
      new ExecutableWatch(std::move(path), running.st_dev, running.st_ino));
}

bool ExecutableWatch::Replaced() const {
  // The suffix on path_ means the file was already gone when the watch was made, so the answer
  // stays true from then on. The second test reads the link afresh, for a removal since.
  if (EndsWithDeleted(path_) || EndsWithDeleted(ReadSelfLink())) return true;
  struct stat now {};
  return stat(path_.c_str(), &now) != 0 || now.st_dev != device_ || now.st_ino != inode_;
}
