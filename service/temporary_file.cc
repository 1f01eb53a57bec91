/*
 * Carries a download through a hidden partial file beside its destination. CreateTemporaryFile
 * makes that file, OpenTemporaryFile reopens it to resume, and DeliverTemporaryFile renames it
 * over the destination, or RemoveTemporaryFile deletes it. The functions share no state: the
 * caller keeps the path, and owns and closes each descriptor handed out.
 */
#include "service/temporary_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <random>
#include <string_view>

#include "service/system_errors.h"

namespace {

// Leaves room for the dot, the unique part and the suffix within NAME_MAX (255).
constexpr std::size_t kMaxKeptNameBytes = 200;
constexpr int kCreateAttempts = 100;

std::string DirectoryOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseNameOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The umask, read without changing it (umask(2) can only be read by setting it, which would
// race with other threads creating files).
mode_t CurrentUmask() {
  // The kernel prints the mask in octal, hence base 8 below: "0022" gives 022.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0)
      return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
  }
  return 022;
}

HRESULT LastError() { return HresultFromErrno(errno); }

}  // namespace

HRESULT CheckLocalDirectory(const std::string& local_name) {
  std::string directory = DirectoryOf(local_name);
  struct stat status {};
  if (stat(directory.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return E_INVALIDARG;
  if (access(directory.c_str(), W_OK | X_OK) != 0) return E_ACCESSDENIED;
  return S_OK;
}

HRESULT CreateTemporaryFile(const std::string& local_name, std::string* path, int* fd) {
  path->clear();
  *fd = -1;
  std::string directory = DirectoryOf(local_name);
  // Cut so that a long destination name cannot push the temporary name over the limit.
  std::string base = BaseNameOf(local_name).substr(0, kMaxKeptNameBytes);
  std::random_device random;
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    char unique[16];
    std::snprintf(unique, sizeof unique, "%08x", static_cast<unsigned>(random()));
    std::string candidate = directory + "/." + base + "." + unique + ".partial";
    // O_EXCL makes the check and the creation one step, so an existing file is never reused.
    int opened =
        open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (opened >= 0) {
      *path = candidate;
      *fd = opened;
      return S_OK;
    }
    // Only a name collision is worth another random name; other errors would just repeat.
    if (errno != EEXIST) return LastError();
  }
  return HRESULT_FROM_WIN32(ERROR_FILE_EXISTS);
}

HRESULT OpenTemporaryFile(const std::string& path, UINT64 keep_bytes, int* fd) {
  *fd = -1;
  int opened = open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (opened < 0) return LastError();
  struct stat status {};
  // Checks the opened descriptor rather than the path, which could be replaced in between.
  if (fstat(opened, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != geteuid()) {
    close(opened);
    return E_ACCESSDENIED;
  }
  // Drops bytes beyond keep_bytes. The offset stays at 0, so the caller must seek before
  // appending.
  if (ftruncate(opened, static_cast<off_t>(keep_bytes)) != 0) {
    HRESULT hr = LastError();
    close(opened);
    return hr;
  }
  *fd = opened;
  return S_OK;
}

HRESULT DeliverTemporaryFile(const std::string& temporary, const std::string& local_name) {
  int fd = open(temporary.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return LastError();
  HRESULT result = S_OK;
  // Data is flushed before the rename, so the final name does not appear ahead of its contents.
  // The mode widens from 0600 to an ordinary file's: umask 022 gives 0644.
  if (fsync(fd) != 0 || fchmod(fd, 0666 & ~CurrentUmask()) != 0) result = LastError();
  close(fd);
  if (FAILED(result)) return result;
  if (rename(temporary.c_str(), local_name.c_str()) != 0) return LastError();
  // The rename itself reaches the disk only with its directory.
  int directory = open(DirectoryOf(local_name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Best effort: the file already has its final name, so failures here are not reported.
  if (directory >= 0) {
    fsync(directory);
    close(directory);
  }
  return S_OK;
}

HRESULT RemoveTemporaryFile(const std::string& path) {
  // A file that is already gone counts as removed, so repeating the call is harmless.
  if (path.empty() || unlink(path.c_str()) == 0 || errno == ENOENT) return S_OK;
  return LastError();
}
