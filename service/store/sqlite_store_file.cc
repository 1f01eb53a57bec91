// Creating the store's file, taking a reader's lock on it and undoing an unfinished change.
#include "service/store/sqlite_store_file.h"

#include <fcntl.h>
#include <sqlite3.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "service/store/sqlite_schema.h"
#include "service/store/store_errors.h"

std::string FileUri(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file:";
  for (unsigned char c : path) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~' || c == '/') {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 0xF];
    }
  }
  return uri;
}

HRESULT PrepareStoreFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    // A read-only volume is as closed to us as a folder without write permission.
    return errno == EACCES || errno == EPERM || errno == ELOOP || errno == EROFS
               ? E_ACCESSDENIED
               : HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
  }
  struct stat status {};
  HRESULT result = S_OK;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != geteuid()) {
    result = E_ACCESSDENIED;
  } else if ((status.st_mode & 077) != 0 && fchmod(fd, 0600) != 0) {
    result = E_ACCESSDENIED;
  }
  close(fd);
  return result;
}

namespace {

// SQLite's lock bytes (its file format's lock-byte page): a reader holds a read lock on the
// shared range, and a connection that wants the file to itself (the last one to close, which
// copies the write-ahead log into the file) a write lock on it.
constexpr off_t kSqlitePendingByte = 0x40000000;
constexpr off_t kSqliteSharedFirst = kSqlitePendingByte + 2;
constexpr off_t kSqliteSharedSize = 510;

}  // namespace

HRESULT ShareLikeAReader(int fd) {
  struct flock lock {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = kSqliteSharedFirst;
  lock.l_len = kSqliteSharedSize;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  while (fcntl(fd, F_OFD_SETLK, &lock) != 0) {
    if (errno != EAGAIN && errno != EACCES && errno != EINTR) return E_FAIL;
    if (std::chrono::steady_clock::now() >= deadline) return kStoreBusy;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return S_OK;
}

FileSignature SignatureOf(const struct stat& status) {
  return {status.st_dev, status.st_ino, status.st_size, status.st_mtim, status.st_ctim};
}

bool Exists(const std::string& path) {
  struct stat status {};
  return lstat(path.c_str(), &status) == 0 || errno != ENOENT;
}

bool UndoUnfinishedChange(const std::string& path) {
  if (!Exists(path + "-journal")) return false;
  const std::size_t slash = path.rfind('/');
  const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  // Undoing deletes the journal, so the folder must be writable too.
  if (access(path.c_str(), W_OK) != 0 || access(directory.c_str(), W_OK) != 0) return false;
  ConfigureSqlite();
  sqlite3* database = nullptr;
  if (sqlite3_open_v2(
          FileUri(path).c_str(), &database,
          SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX,
          nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(database, kBusyTimeoutMs);
    sqlite3_exec(database, "PRAGMA schema_version", nullptr, nullptr, nullptr);
  }
  sqlite3_close(database);
  return true;
}
