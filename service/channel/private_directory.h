// The service process's two directories, each private to the user: the state directory (the
// store, the instance lock, the log) and the runtime directory (the socket).
#pragma once

#include <memory>
#include <string>

#include "platform/com/hresult.h"
#include "service/channel/unique_fd.h"

// An open directory that has passed the store directory's checks (ours, a real directory,
// closed to group and others). Entries are reached through the open descriptor, so their
// paths work at any depth and keep naming the directory that was checked. Free-threaded.
class PrivateDirectory {
 public:
  // The state directory, $XDG_STATE_HOME/quillory/ (created as the store creates it).
  static HRESULT OpenState(std::unique_ptr<PrivateDirectory>* directory,
                           std::string* detail = nullptr);

  // $XDG_RUNTIME_DIR/quillory/, created 0700 when missing; the state directory when
  // XDG_RUNTIME_DIR is unset, empty or relative, or when someone else could rename the
  // folder away inside it: it belongs to a user other than this one and root, or group or
  // others may write to it without the sticky bit. *note, when given, then says why, for
  // the logs (it is cleared otherwise). XDG_RUNTIME_DIR itself must exist:
  // HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND) when it does not.
  static HRESULT OpenRuntime(std::unique_ptr<PrivateDirectory>* directory,
                             std::string* detail = nullptr, std::string* note = nullptr);

  // $XDG_RUNTIME_DIR/quillory as OpenRuntime opens it, found without creating or checking
  // the folder itself; empty when OpenRuntime opens the state directory instead (*note as
  // OpenRuntime's).
  static std::string FindRuntime(std::string* note = nullptr);

  // Checks `path` as the two above check theirs (creating it 0700 when missing, its parent
  // must exist) and opens it. E_ACCESSDENIED for a directory that is refused. Each of the
  // three puts in *detail, when given, the words of a failure, naming the folder.
  static HRESULT Open(const std::string& path, std::unique_ptr<PrivateDirectory>* directory,
                      std::string* detail = nullptr);

  // The path as found, for messages; entries are reached through fd().
  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }

  // The directory's real path as the kernel resolves the open descriptor: where it is now,
  // whatever path it was opened by.
  HRESULT RealPath(std::string* path) const;

  // True while `path` leads to this directory: its last part no link, the same device and
  // inode as the open descriptor. False once the directory has been moved or deleted (or
  // another put in its place).
  bool IsAt(const std::string& path) const;

  // A path to the entry `name` of this directory through its descriptor
  // (/proc/self/fd/N/name): short whatever the directory's depth, so it fits in a socket
  // address, and valid in this process while the object lives.
  std::string EntryPath(const std::string& name) const;

 private:
  PrivateDirectory(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

  std::string path_;
  UniqueFd fd_;
};
