#include "service/files/temporary_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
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

// The extended attribute that marks a file delivered for a job's file, from just before its
// rename until the store records the delivery.
constexpr char kDeliveryMark[] = "user.quillory.delivery";

// Flushes the folder of `path` to disk: 0, or the errno of the failure.
int FlushFolderOf(const std::string& path) {
  const int folder = open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return errno;
  const int error = fsync(folder) == 0 ? 0 : errno;
  close(folder);
  return error;
}

// What a failed step of a delivery ran into, in words that name the file or its folder.
std::string ObstacleOf(int error, const std::string& local_name) {
  const std::string folder = DirectoryOf(local_name);
  struct stat destination {};
  struct stat parent {};
  switch (error) {
    case EPERM:
    case EACCES:
      if (lstat(local_name.c_str(), &destination) == 0 && stat(folder.c_str(), &parent) == 0 &&
          (parent.st_mode & S_ISVTX) != 0 && destination.st_uid != geteuid() &&
          parent.st_uid != geteuid()) {
        return "it is taken by another user's file, and its folder " + folder +
               " is sticky, so that only that file's owner may replace it";
      }
      return "this user may not replace a file in the folder " + folder;
    case EBUSY:
      return "it is a mount point or otherwise held by the system, which cannot be replaced";
    case EISDIR:
    case ENOTEMPTY:
    case EEXIST:
      return "it is a folder";
    case EXDEV:
      return "its folder " + folder +
             " is no longer on the file system of the download (something was mounted there)";
    case ENOSPC:
    case EDQUOT:
      return "the file system of " + folder + " is full";
    case EROFS:
      return "the file system of " + folder + " is read-only";
    case EIO:
      return "the file system of " + folder + " failed (input/output error)";
    default:
      return std::strerror(error);
  }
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
  return CreateTemporaryFile(
      local_name, [](const std::string&) { return S_OK; }, path, fd);
}

HRESULT CreateTemporaryFile(const std::string& local_name,
                            const std::function<HRESULT(const std::string& path)>& record,
                            std::string* path, int* fd) {
  path->clear();
  *fd = -1;
  const std::string prefix = TemporaryPrefix(local_name);
  std::random_device random;
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    char unique[kUniqueDigits + 1];
    std::snprintf(unique, sizeof unique, "%08x", static_cast<unsigned>(random()));
    std::string candidate = prefix + unique + std::string(kSuffix);
    struct stat status {};
    if (lstat(candidate.c_str(), &status) == 0) continue;
    if (errno != ENOENT) return LastError();
    if (HRESULT hr = record(candidate); FAILED(hr)) return hr;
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
                             mode_t allowed, const std::string& delivery, std::string* why) {
  why->clear();
  if (!IsTemporaryFileOf(temporary, local_name)) return E_ACCESSDENIED;
  const std::string kept = " The download stays in " + temporary + ".";
  int fd = open(temporary.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    *why = "The temporary file " + temporary + " that held the download for " + local_name +
           " cannot be opened: " + std::strerror(error) + ".";
    return HresultFromErrno(error);
  }
  if (fsync(fd) != 0) {
    const int error = errno;
    close(fd);
    *why = "The download for " + local_name +
           " cannot be flushed to disk: " + ObstacleOf(error, local_name) + "." + kept;
    return HresultFromErrno(error);
  }
  // The mode and the mark go on before the rename, so that the file has them the moment it
  // bears its name: a crash right after the rename leaves neither a file withheld from those
  // it is for nor one that a later Complete cannot recognise as delivered. The file is
  // delivered whatever fchmod says; had it failed, the file would keep 0600, which withholds
  // and never exposes. A file system without marks delivers without one.
  fchmod(fd, 0666 & ~CurrentUmask() & allowed);
  fsetxattr(fd, kDeliveryMark, delivery.data(), delivery.size(), 0);
  if (rename(temporary.c_str(), local_name.c_str()) != 0) {
    const int error = errno;
    // Left as it was: for its owner only, and unmarked.
    fremovexattr(fd, kDeliveryMark);
    fchmod(fd, 0600);
    close(fd);
    *why = "The download cannot be delivered to " + local_name + ": " +
           ObstacleOf(error, local_name) + "." + kept;
    return HresultFromErrno(error);
  }
  close(fd);
  // The rename itself reaches the disk only with its folder; a folder that cannot be flushed
  // (a file system that failed meanwhile) may lose the delivery at a power cut.
  if (const int error = FlushFolderOf(local_name); error != 0) {
    *why = "The download was renamed to " + local_name + ", but its folder cannot be flushed " +
           "to disk: " + ObstacleOf(error, local_name) + ".";
    return HresultFromErrno(error);
  }
  return S_OK;
}

bool IsDeliveredFile(const std::string& temporary, const std::string& local_name,
                     const std::string& delivery, UINT64 size, std::int64_t transferred_at) {
  if (!IsTemporaryFileOf(temporary, local_name)) return false;
  struct stat status {};
  if (lstat(temporary.c_str(), &status) == 0 || errno != ENOENT) return false;
  if (lstat(local_name.c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
      status.st_uid != geteuid() || static_cast<UINT64>(status.st_size) != size) {
    return false;
  }
  std::string mark(delivery.size() + 1, '\0');
  const ssize_t got = lgetxattr(local_name.c_str(), kDeliveryMark, mark.data(), mark.size());
  if (got >= 0) {
    return mark.substr(0, static_cast<std::size_t>(got)) == delivery &&
           FlushFolderOf(local_name) == 0;
  }
  if (errno != ENODATA && errno != ENOTSUP) return false;
  // No mark (a file system that keeps none, or one that was full): the rename changed the
  // file's inode, after the download was whole.
  const std::int64_t changed =
      static_cast<std::int64_t>(status.st_ctim.tv_sec) * 1'000'000'000 + status.st_ctim.tv_nsec;
  return changed >= transferred_at && FlushFolderOf(local_name) == 0;
}

void ForgetDelivery(const std::string& local_name, const std::string& delivery) {
  const int fd = open(local_name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  std::string mark(delivery.size() + 1, '\0');
  const ssize_t got = fgetxattr(fd, kDeliveryMark, mark.data(), mark.size());
  if (got >= 0 && mark.substr(0, static_cast<std::size_t>(got)) == delivery) {
    fremovexattr(fd, kDeliveryMark);
  }
  close(fd);
}

HRESULT RemoveTemporaryFile(const std::string& path, const std::string& local_name) {
  if (path.empty()) return S_OK;
  if (!IsTemporaryFileOf(path, local_name)) return E_ACCESSDENIED;
  if (unlink(path.c_str()) == 0 || errno == ENOENT) return S_OK;
  return LastError();
}
