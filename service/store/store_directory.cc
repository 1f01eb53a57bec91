#include "service/store/store_directory.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace {

constexpr const char* kStoreFileName = "jobs.sqlite";
constexpr const char* kNoStateHome =
    "The job store has no folder: HOME is not set and the user has no home folder.";

std::string HomeDirectory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return home;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return found->pw_dir;
  }
  return {};
}

// Creates each missing directory of `path` with `mode`; existing ones are left as they are.
// On failure *failed is the directory that could not be made.
bool MakeDirectories(const std::string& path, mode_t mode, std::string* failed) {
  for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    std::string prefix = path.substr(0, slash);
    if (mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) {
      *failed = prefix;
      return false;
    }
    if (slash == std::string::npos) return true;
  }
}

// After a failed mkdir or lstat of `directory`.
HRESULT NotMade(const std::string& directory, std::string* detail) {
  const int error = errno;
  *detail = "The folder " + directory + " could not be created.";
  // A read-only volume is as closed to us as a folder without write permission.
  return error == EACCES || error == EROFS ? E_ACCESSDENIED
                                           : HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
}

// $XDG_STATE_HOME, or ~/.local/state; empty when neither can be found.
std::string StateHome() {
  std::string state_home;
  // XDG base directories must be absolute; a relative value counts as unset.
  if (const char* value = std::getenv("XDG_STATE_HOME"); value != nullptr && value[0] == '/') {
    state_home = value;
  } else {
    std::string home = HomeDirectory();
    if (home.empty()) return {};
    state_home = home + "/.local/state";
  }
  while (state_home.size() > 1 && state_home.back() == '/') state_home.pop_back();
  return state_home;
}

// Refuses what PreparePrivateDirectory refuses in a directory that exists.
HRESULT CheckPrivateDirectory(const std::string& directory, std::string* detail) {
  struct stat status {};
  if (lstat(directory.c_str(), &status) != 0) return NotMade(directory, detail);
  // Another user's directory, or one that others may enter, could hold files planted or read
  // by them.
  if (!S_ISDIR(status.st_mode)) {
    *detail = "The folder " + directory + " is not a folder of its own.";
    return E_ACCESSDENIED;
  }
  if (status.st_uid != geteuid()) {
    *detail = "The folder " + directory + " belongs to another user.";
    return E_ACCESSDENIED;
  }
  if ((status.st_mode & 077) != 0) {
    *detail = "The folder " + directory +
              " is open to other users; only its owner may have access to it.";
    return E_ACCESSDENIED;
  }
  return S_OK;
}

}  // namespace

std::string DefaultStateDirectory() {
  const std::string home = HomeDirectory();
  return home.empty() ? std::string() : home + "/.local/state/quillory";
}

HRESULT PrepareStateDirectory(std::string* directory, std::string* detail) {
  directory->clear();
  detail->clear();
  std::string state_home = StateHome();
  if (state_home.empty()) {
    *detail = kNoStateHome;
    return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
  }
  // Directories above ours get the usual 0755 less the umask; only ours must be private.
  if (std::string failed; !MakeDirectories(state_home, 0755, &failed)) {
    return NotMade(failed, detail);
  }
  std::string quillory = state_home + "/quillory";
  if (HRESULT result = PreparePrivateDirectory(quillory, detail); FAILED(result)) return result;
  *directory = std::move(quillory);
  return S_OK;
}

HRESULT PreparePrivateDirectory(const std::string& directory, std::string* detail) {
  detail->clear();
  if (mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) return NotMade(directory, detail);
  return CheckPrivateDirectory(directory, detail);
}

HRESULT PrepareStoreDirectory(std::string* store_file, std::string* detail) {
  store_file->clear();
  std::string directory;
  if (HRESULT result = PrepareStateDirectory(&directory, detail); FAILED(result)) return result;
  *store_file = directory + "/" + kStoreFileName;
  return S_OK;
}

HRESULT FindStoreFile(std::string* store_file, std::string* detail) {
  store_file->clear();
  detail->clear();
  std::string state_home = StateHome();
  if (state_home.empty()) {
    *detail = kNoStateHome;
    return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
  }
  std::string directory = state_home + "/quillory";
  *store_file = directory + "/" + kStoreFileName;
  struct stat status {};
  if (lstat(directory.c_str(), &status) != 0 && errno == ENOENT) return S_FALSE;
  return CheckPrivateDirectory(directory, detail);
}
