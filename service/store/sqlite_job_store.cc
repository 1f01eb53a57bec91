#include "service/store/sqlite_job_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "service/store/sqlite_store_class.h"
#include "service/store/sqlite_store_file.h"

namespace {

// One attempt of ReadSqliteJobStore, with its results; *changed is set when the file was
// written while it was read as immutable, so that what `read` saw may be torn.
HRESULT ReadOnce(const std::string& path, bool allow_immutable,
                 const std::function<HRESULT(JobStore*)>& read, bool* changed) {
  *changed = false;
  const ClosingFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return S_FALSE;
    return errno == EACCES || errno == EPERM || errno == ELOOP
               ? E_ACCESSDENIED
               : HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
  }
  struct stat before {};
  if (fstat(fd.get(), &before) != 0 || !S_ISREG(before.st_mode) || before.st_uid != geteuid()) {
    return E_ACCESSDENIED;
  }
  // Only once the file is known to be this user's store.
  if (UndoUnfinishedChange(path) && fstat(fd.get(), &before) != 0) return E_FAIL;
  // The file a store is created as before it has a schema.
  if (before.st_size == 0) return S_FALSE;
  if (HRESULT hr = ShareLikeAReader(fd.get()); FAILED(hr)) return hr;
  // Without a write-ahead log (or a rollback journal) every committed change is in the file
  // itself, and the file can be read as it is: SQLite's own read-only access would create
  // the -wal and -shm files, and could not remove them.
  const bool immutable = allow_immutable && !Exists(path + "-wal") && !Exists(path + "-journal");
  HRESULT hr;
  {
    // Closed before `fd`: closing any descriptor of the file drops the process's locks on
    // it, SQLite's own among them.
    SqliteJobStore store;
    hr = store.OpenForReading(path, immutable);
    if (hr == S_OK) hr = store.ReadSnapshot(read);
  }
  if (!immutable) return hr;
  struct stat after {};
  if (fstat(fd.get(), &after) != 0) return E_FAIL;
  *changed = !(SignatureOf(before) == SignatureOf(after));
  return hr;
}

}  // namespace

HRESULT OpenSqliteJobStore(const std::string& path, std::unique_ptr<JobStore>* store) {
  store->reset();
  if (HRESULT hr = PrepareStoreFile(path); FAILED(hr)) return hr;
  auto opened = std::make_unique<SqliteJobStore>();
  if (HRESULT hr = opened->Open(path); FAILED(hr)) return hr;
  *store = std::move(opened);
  return S_OK;
}

HRESULT ReadSqliteJobStore(const std::string& path, const std::function<HRESULT(JobStore*)>& read) {
  // The lock keeps writers out of the file, so a change is unlikely; the last attempt reads
  // through SQLite's locks and log, which cannot be wrong but may leave side files.
  constexpr int kAttempts = 3;
  for (int attempt = 1;; ++attempt) {
    bool changed = false;
    HRESULT hr = ReadOnce(path, attempt < kAttempts, read, &changed);
    if (!changed) return hr;
  }
}
