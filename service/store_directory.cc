#include "service/store_directory.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>
#include <vector>

namespace {

constexpr const char* kStoreFileName = "jobs.sqlite";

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
bool MakeDirectories(const std::string& path, mode_t mode) {
  for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    std::string prefix = path.substr(0, slash);
    if (mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) return true;
  }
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
HRESULT CheckPrivateDirectory(const std::string& directory) {
  struct stat status {};
  if (lstat(directory.c_str(), &status) != 0) return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
  // Another user's directory, or one that others may enter, could hold files planted or read
  // by them.
  if (!S_ISDIR(status.st_mode) || status.st_uid != geteuid() || (status.st_mode & 077) != 0) {
    return E_ACCESSDENIED;
  }
  return S_OK;
}

}  // namespace

HRESULT PrepareStateDirectory(std::string* directory) {
  directory->clear();
  std::string state_home = StateHome();
  if (state_home.empty()) return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
  // Directories above ours get the usual 0755 less the umask; only ours must be private.
  if (!MakeDirectories(state_home, 0755)) {
    return errno == EACCES ? E_ACCESSDENIED : HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
  }
  std::string quillory = state_home + "/quillory";
  if (HRESULT result = PreparePrivateDirectory(quillory); FAILED(result)) return result;
  *directory = std::move(quillory);
  return S_OK;
}

HRESULT PreparePrivateDirectory(const std::string& directory) {
  if (mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
    return errno == EACCES ? E_ACCESSDENIED : HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
  }
  return CheckPrivateDirectory(directory);
}

HRESULT PrepareStoreDirectory(std::string* store_file) {
  store_file->clear();
  std::string directory;
  if (HRESULT result = PrepareStateDirectory(&directory); FAILED(result)) return result;
  *store_file = directory + "/" + kStoreFileName;
  return S_OK;
}

HRESULT FindStoreFile(std::string* store_file) {
  store_file->clear();
  std::string state_home = StateHome();
  if (state_home.empty()) return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
  std::string directory = state_home + "/quillory";
  *store_file = directory + "/" + kStoreFileName;
  struct stat status {};
  if (lstat(directory.c_str(), &status) != 0 && errno == ENOENT) return S_FALSE;
  return CheckPrivateDirectory(directory);
}
