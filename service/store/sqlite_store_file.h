// The store's file as the operating system sees it: creating it, reading it without SQLite's
// locks, and undoing a change a killed writer left unfinished.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <string_view>

#include "service/store/job_store.h"

// How long a connection, or a reader taking its lock, waits out a writer.
inline constexpr int kBusyTimeoutMs = 5000;

// `path` (absolute) as an SQLite URI filename: every byte but the unreserved ones and '/'
// percent-encoded, so that no '?', '#' or '%' in a name is read as URI syntax.
std::string FileUri(std::string_view path);

// Creates the file 0600 when it is absent, so that SQLite (which gives its side files the
// main file's mode) never makes a store file readable by others; refuses another user's.
HRESULT PrepareStoreFile(const std::string& path);

// Takes a read lock on the shared range as an SQLite reader does, so that no other process
// writes into the file while it is read without SQLite's own locks. An open file
// description's lock: SQLite closing its own descriptors does not drop it, as it would drop
// a process's lock. Waits out a writer for up to the busy timeout.
HRESULT ShareLikeAReader(int fd);

// What changes when any process writes the file.
struct FileSignature {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  bool operator==(const FileSignature& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
           changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
  }
};

FileSignature SignatureOf(const struct stat& status);

bool Exists(const std::string& path);

// Closes a descriptor at the end of its scope.
class ClosingFd {
 public:
  explicit ClosingFd(int fd) : fd_(fd) {}
  ClosingFd(const ClosingFd&) = delete;
  ClosingFd& operator=(const ClosingFd&) = delete;
  ~ClosingFd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// A writer killed in the middle of a change in SQLite's rollback journal (the change to a
// write-ahead log as the store is created makes one) leaves the journal "hot": a read-only
// connection cannot read the file until a connection that may write undoes it, which SQLite
// does at its first read, under its locks, only when no writer is still at work. A reader
// that may write the store does so first, as any writer would: the file then holds what its
// last commit left, and nothing committed changes. True when it tried.
bool UndoUnfinishedChange(const std::string& path);
