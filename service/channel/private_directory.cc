#include "service/channel/private_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "service/store/store_directory.h"
#include "service/text/system_errors.h"

namespace {

// Why nobody else can rename or remove a folder of ours in `parent`: empty when that
// holds, else the words of the refusal. Root may do so whatever the folder; a sticky folder
// lets only an entry's owner move it.
std::string OthersCanMoveEntriesOf(const std::string& parent) {
  struct stat status {};
  // Followed: a link to the session's folder is as good as the folder.
  if (stat(parent.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return {};
  if (status.st_uid != geteuid() && status.st_uid != 0) {
    return "XDG_RUNTIME_DIR " + parent + " belongs to another user";
  }
  if ((status.st_mode & 022) != 0 && (status.st_mode & S_ISVTX) == 0) {
    return "XDG_RUNTIME_DIR " + parent + " is open to other users without the sticky bit";
  }
  return {};
}

}  // namespace

HRESULT PrivateDirectory::OpenState(std::unique_ptr<PrivateDirectory>* directory,
                                    std::string* detail) {
  directory->reset();
  std::string path;
  std::string words;
  if (HRESULT result = PrepareStateDirectory(&path, &words); FAILED(result)) {
    if (detail != nullptr) *detail = std::move(words);
    return result;
  }
  return Open(path, directory, detail);
}

std::string PrivateDirectory::FindRuntime(std::string* note) {
  if (note != nullptr) note->clear();
  // XDG base directories must be absolute; a relative value counts as unset.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || runtime[0] != '/') return {};
  std::string path = runtime;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // The folder's own checks hold only while nobody can swap it for another after them.
  if (std::string refused = OthersCanMoveEntriesOf(path); !refused.empty()) {
    if (note != nullptr) *note = "the service's socket is in the state folder, since " + refused;
    return {};
  }
  return path + "/quillory";
}

HRESULT PrivateDirectory::OpenRuntime(std::unique_ptr<PrivateDirectory>* directory,
                                      std::string* detail, std::string* note) {
  directory->reset();
  const std::string path = FindRuntime(note);
  if (path.empty()) return OpenState(directory, detail);
  // The runtime directory belongs to the session's manager, which creates and removes it;
  // making it ourselves would leave a socket where nothing cleans up.
  return Open(path, directory, detail);
}

HRESULT PrivateDirectory::Open(const std::string& path,
                               std::unique_ptr<PrivateDirectory>* directory, std::string* detail) {
  directory->reset();
  std::string words;
  if (HRESULT result = PreparePrivateDirectory(path, &words); FAILED(result)) {
    if (detail != nullptr) *detail = std::move(words);
    return result;
  }
  // O_NOFOLLOW: the checked name may not be swapped for a link between the check and here.
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOTDIR ? E_ACCESSDENIED : HresultFromErrno(errno);
  directory->reset(new PrivateDirectory(path, UniqueFd(fd)));
  return S_OK;
}

HRESULT PrivateDirectory::RealPath(std::string* path) const {
  path->clear();
  const std::unique_ptr<char, decltype(&std::free)> real(
      realpath(("/proc/self/fd/" + std::to_string(fd_.get())).c_str(), nullptr), &std::free);
  if (real == nullptr) return HresultFromErrno(errno);
  *path = real.get();
  return S_OK;
}

bool PrivateDirectory::IsAt(const std::string& path) const {
  struct stat here {};
  struct stat there {};
  return fstat(fd_.get(), &here) == 0 && lstat(path.c_str(), &there) == 0 &&
         S_ISDIR(there.st_mode) && here.st_dev == there.st_dev && here.st_ino == there.st_ino;
}

std::string PrivateDirectory::EntryPath(const std::string& name) const {
  return "/proc/self/fd/" + std::to_string(fd_.get()) + "/" + name;
}
