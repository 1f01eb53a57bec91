#include "service/daemon/private_directory.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>

#include "service/store/store_directory.h"
#include "service/text/system_errors.h"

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

HRESULT PrivateDirectory::OpenRuntime(std::unique_ptr<PrivateDirectory>* directory,
                                      std::string* detail) {
  directory->reset();
  // XDG base directories must be absolute; a relative value counts as unset.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || runtime[0] != '/') return OpenState(directory, detail);
  std::string path = runtime;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // The runtime directory belongs to the session's manager, which creates and removes it;
  // making it ourselves would leave a socket where nothing cleans up.
  return Open(path + "/quillory", directory, detail);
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

std::string PrivateDirectory::EntryPath(const std::string& name) const {
  return "/proc/self/fd/" + std::to_string(fd_.get()) + "/" + name;
}
