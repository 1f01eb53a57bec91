/*
 * Makes a client's file name absolute by editing its text, then asks the file system whether a
 * download could be put there. The output is cleared first and filled only after the last check.
 */
#include "service/local_name.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "service/temporary_file.h"

HRESULT ResolveLocalName(const std::string& name, std::string* absolute) {
  absolute->clear();
  if (name.empty() || name.back() == '/' || name.find('\0') != std::string::npos) {
    return E_INVALIDARG;
  }
  std::filesystem::path path(name);
  if (path.is_relative()) {
    char directory[PATH_MAX];
    if (getcwd(directory, sizeof directory) == nullptr) return E_INVALIDARG;
    path = std::filesystem::path(directory) / path;
  }
  // Works on the text without following links: /a/b/../f becomes /a/f whatever b is.
  std::string resolved = path.lexically_normal().string();
  if (resolved.size() >= PATH_MAX || resolved.back() == '/') return E_INVALIDARG;
  std::string base = resolved.substr(resolved.rfind('/') + 1);
  if (base.empty() || base == "." || base == "..") return E_INVALIDARG;
  struct stat status {};
  // A failing stat counts as no folder there, so a file yet to be created passes.
  if (stat(resolved.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) return E_INVALIDARG;
  if (HRESULT hr = CheckLocalDirectory(resolved); FAILED(hr)) return hr;
  *absolute = std::move(resolved);
  return S_OK;
}
