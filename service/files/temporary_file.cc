#include "service/files/temporary_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string_view>

#include "service/text/system_errors.h"

namespace {

// Leaves room for the dot, the unique part and the suffix within NAME_MAX (255).
constexpr std::size_t kMaxKeptNameBytes = 200;
constexpr int kCreateAttempts = 100;
constexpr std::string_view kSuffix = ".partial";
constexpr std::size_t kUniqueDigits = 8;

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
// race with other threads creating files). With plain reads: a file stream would bring the
// C++ library's stream and locale code into every process that completes a job.
mode_t CurrentUmask() {
  constexpr mode_t kDefault = 022;
  const int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return kDefault;
  std::string status;
  char chunk[1024];
  for (;;) {
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got > 0) {
      status.append(chunk, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      break;
    }
  }
  close(fd);
  constexpr std::string_view kField = "\nUmask:";
  const std::size_t field = status.find(kField);
  if (field == std::string::npos) return kDefault;
  return static_cast<mode_t>(std::strtoul(status.c_str() + field + kField.size(), nullptr, 8));
}

HRESULT LastError() { return HresultFromErrno(errno); }

// The name of a temporary file for `local_name` up to its unique part: ".NAME." with NAME
// cut to kMaxKeptNameBytes.
std::string TemporaryPrefix(const std::string& local_name) {
  return DirectoryOf(local_name) + "/." + BaseNameOf(local_name).substr(0, kMaxKeptNameBytes) + ".";
}

// A path from the store is only acted on when it is one that CreateTemporaryFile could have
// made for `local_name`: an edited store must not make the service open, move or delete
// another file.
bool IsTemporaryFileOf(const std::string& path, const std::string& local_name) {
  const std::string prefix = TemporaryPrefix(local_name);
  if (path.size() != prefix.size() + kUniqueDigits + kSuffix.size() ||
      path.compare(0, prefix.size(), prefix) != 0 ||
      path.compare(path.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) {
    return false;
  }
  for (std::size_t i = prefix.size(); i < prefix.size() + kUniqueDigits; ++i) {
    const char c = path[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Takes the writer's lock on `fd` (temporary_file.h) without waiting.
HRESULT LockForWriting(int fd) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (fcntl(fd, F_OFD_SETLK, &lock) == 0) return S_OK;
  if (errno == EAGAIN || errno == EACCES) return HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION);
  // No locks where the file lies: the file is written as it was before locks were taken.
  if (errno == EINVAL || errno == ENOLCK || errno == EOPNOTSUPP) return S_OK;
  return LastError();
}

}  // namespace

std::size_t TemporaryFileNameBytes(const std::string& base_name) {
  return 1 + std::min(base_name.size(), kMaxKeptNameBytes) + 1 + kUniqueDigits + kSuffix.size();
}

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
  const std::string prefix = TemporaryPrefix(local_name);
  std::random_device random;
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    char unique[kUniqueDigits + 1];
    std::snprintf(unique, sizeof unique, "%08x", static_cast<unsigned>(random()));
    std::string candidate = prefix + unique + std::string(kSuffix);
    int opened =
        open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (opened >= 0) {
      if (HRESULT hr = LockForWriting(opened); FAILED(hr)) {
        close(opened);
        unlink(candidate.c_str());
        return hr;
      }
      *path = candidate;
      *fd = opened;
      return S_OK;
    }
    if (errno != EEXIST) return LastError();
  }
  return HRESULT_FROM_WIN32(ERROR_FILE_EXISTS);
}

HRESULT OpenTemporaryFile(const std::string& path, const std::string& local_name, UINT64 keep_bytes,
                          int* fd, UINT64* kept) {
  *fd = -1;
  *kept = 0;
  if (!IsTemporaryFileOf(path, local_name)) return E_ACCESSDENIED;
  int opened = open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (opened < 0) return LastError();
  struct stat status {};
  if (fstat(opened, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != geteuid()) {
    close(opened);
    return E_ACCESSDENIED;
  }
  // The size is read again under the lock: the writer before may have written up to its end.
  HRESULT hr = LockForWriting(opened);
  if (SUCCEEDED(hr) && fstat(opened, &status) != 0) hr = LastError();
  if (FAILED(hr)) {
    close(opened);
    return hr;
  }
  // Cut even when nothing is past the bytes kept: the truncation also frees the blocks that a
  // writer reserved past the file's end.
  const UINT64 held = std::min(keep_bytes, static_cast<UINT64>(status.st_size));
  if (ftruncate(opened, static_cast<off_t>(held)) != 0) {
    hr = LastError();
    close(opened);
    return hr;
  }
  *fd = opened;
  *kept = held;
  return S_OK;
}

HRESULT DeliverTemporaryFile(const std::string& temporary, const std::string& local_name,
                             mode_t allowed) {
  if (!IsTemporaryFileOf(temporary, local_name)) return E_ACCESSDENIED;
  int fd = open(temporary.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return LastError();
  if (fsync(fd) != 0 || rename(temporary.c_str(), local_name.c_str()) != 0) {
    HRESULT hr = LastError();
    close(fd);
    return hr;
  }
  // Only now, under its final name, may the file be more than its owner's: a temporary file
  // left behind by a failed rename stays 0600. The file is delivered whatever fchmod says;
  // had it failed, the file would keep 0600, which withholds and never exposes.
  fchmod(fd, 0666 & ~CurrentUmask() & allowed);
  close(fd);
  // The rename itself reaches the disk only with its directory.
  int directory = open(DirectoryOf(local_name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory >= 0) {
    fsync(directory);
    close(directory);
  }
  return S_OK;
}

HRESULT RemoveTemporaryFile(const std::string& path, const std::string& local_name) {
  if (path.empty()) return S_OK;
  if (!IsTemporaryFileOf(path, local_name)) return E_ACCESSDENIED;
  if (unlink(path.c_str()) == 0 || errno == ENOENT) return S_OK;
  return LastError();
}
