/*
 * Decides where a download's file will land and refuses names that could not be created there,
 * with the reason in words. The name is cut at its last slash: the folder part must exist and is
 * resolved by the kernel, while the last part is only checked, since its file may not exist yet.
 * The length checks come after that because they need the real folder, whose file system sets the
 * limit. The result is handed over only once every check has passed.
 */
#include "service/names/local_name.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "service/files/temporary_file.h"

namespace {

// Sets the reason and passes the code through, so that a refusal is a single return statement.
HRESULT Refuse(HRESULT code, std::string text, std::string* why) {
  *why = std::move(text);
  return code;
}

// The longest name the file system of `directory` takes for one entry.
std::size_t NameMax(const std::string& directory) {
  // pathconf gives -1 both on an error and when there is no limit; NAME_MAX stands in for either.
  long limit = pathconf(directory.c_str(), _PC_NAME_MAX);
  return limit > 0 ? static_cast<std::size_t>(limit) : NAME_MAX;
}

// The folder as the kernel reaches it: every symbolic link followed, each ".." taken from
// where the link led. A text simplification first would drop "lnk/.." even where lnk leads
// to another folder, and the file would land elsewhere.
HRESULT ResolveDirectory(const std::string& directory, std::string* resolved, std::string* why) {
  struct FreeDeleter {
    void operator()(char* text) const { std::free(text); }
  };
  // With a null buffer realpath allocates the result with malloc, hence the deleter that calls
  // free.
  std::unique_ptr<char, FreeDeleter> real(realpath(directory.c_str(), nullptr));
  if (!real) {
    switch (errno) {
      case ENOMEM:
        // No reason is given here; the caller has already cleared *why, so it stays empty.
        return E_OUTOFMEMORY;
      case EACCES:
        return Refuse(E_ACCESSDENIED, "this user may not enter the folder " + directory, why);
      case ENOENT:
        return Refuse(E_INVALIDARG, "the folder " + directory + " does not exist", why);
      case ENOTDIR:
        return Refuse(E_INVALIDARG, directory + " is not a folder", why);
      case ELOOP:
        return Refuse(E_INVALIDARG,
                      "the folder " + directory + " is reached through too many symbolic links",
                      why);
      case ENAMETOOLONG:
        return Refuse(E_INVALIDARG, "the folder " + directory + " has too long a path", why);
      default:
        return Refuse(E_INVALIDARG, "the folder " + directory + " cannot be reached", why);
    }
  }
  *resolved = real.get();
  return S_OK;
}

}  // namespace

HRESULT ResolveLocalName(const std::string& name, std::string* absolute, std::string* why) {
  absolute->clear();
  why->clear();
  if (name.empty()) return Refuse(E_INVALIDARG, "it is empty", why);
  if (name.find('\0') != std::string::npos) {
    return Refuse(E_INVALIDARG, "it holds a NUL character", why);
  }
  if (name.back() == '/') {
    return Refuse(E_INVALIDARG, "it ends in \"/\", so it names a folder", why);
  }
  const std::size_t slash = name.rfind('/');
  const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
  // Tested before the split is used, because the last part is never resolved and would otherwise
  // be appended as it stands.
  if (base == "." || base == "..") {
    return Refuse(E_INVALIDARG, "it ends in \"" + base + "\", so it names a folder", why);
  }
  // "f" gives ".", "/f" gives "/" and "/a/b/f" gives "/a/b". The root needs its own case, as
  // cutting at slash 0 would leave an empty folder name.
  const std::string given_directory = slash == std::string::npos ? "."
                                      : slash == 0               ? "/"
                                                                 : name.substr(0, slash);
  std::string directory;
  if (HRESULT hr = ResolveDirectory(given_directory, &directory, why); FAILED(hr)) return hr;
  // The root already ends in a slash; joining it like other folders would give "//f".
  std::string resolved = directory == "/" ? "/" + base : directory + "/" + base;
  if (HRESULT hr = CheckLocalDirectory(resolved); FAILED(hr)) {
    return Refuse(hr,
                  hr == E_ACCESSDENIED ? "this user may not create files in the folder " + directory
                                       : directory + " is not a folder",
                  why);
  }
  const std::size_t name_max = NameMax(directory);
  if (base.size() > name_max) {
    return Refuse(E_INVALIDARG,
                  "its last part is " + std::to_string(base.size()) +
                      " bytes long; the file system of " + directory + " allows at most " +
                      std::to_string(name_max),
                  why);
  }
  const std::size_t temporary_bytes = TemporaryFileNameBytes(base);
  // A last part that fits by itself can still fail here, since the temporary file lies in the same
  // folder under the same limit.
  if (temporary_bytes > name_max) {
    return Refuse(E_INVALIDARG,
                  "the download's temporary file beside it would need a name of " +
                      std::to_string(temporary_bytes) + " bytes; the file system of " + directory +
                      " allows at most " + std::to_string(name_max),
                  why);
  }
  // The temporary file's path is the longer one whenever the name is short.
  const std::size_t longest =
      std::max(resolved.size(), resolved.size() - base.size() + temporary_bytes);
  // Swaps the last part's length for the temporary name's: a 30-byte path ending in a 5-byte name,
  // with a 20-byte temporary name, needs 30 - 5 + 20 = 45. PATH_MAX counts the terminating NUL, so
  // a path of exactly that length is refused.
  if (longest >= PATH_MAX) {
    return Refuse(E_INVALIDARG,
                  "with its folder it needs a path of " + std::to_string(longest) +
                      " bytes, for the download's temporary file or itself; at most " +
                      std::to_string(PATH_MAX - 1) + " are allowed",
                  why);
  }
  struct stat status {};
  // stat follows links, so a link to a folder is refused too. When it fails, as for a file not yet
  // there, the name is accepted.
  if (stat(resolved.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
    return Refuse(E_INVALIDARG, resolved + " is a folder", why);
  }
  *absolute = std::move(resolved);
  return S_OK;
}
