#include "service/channel/service_program.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "service/text/system_errors.h"

HRESULT FindServiceProgram(std::string* program, std::string* why) {
  program->clear();
  why->clear();
  const char* chosen = std::getenv(kServiceProgramVariable);
  if (chosen != nullptr && chosen[0] != '\0') {
    // A relative name would depend on the caller's working directory, or look like a PATH
    // search that is not made.
    if (chosen[0] != '/') {
      *why = std::string(kServiceProgramVariable) + " must be an absolute path, not \"" + chosen +
             "\"";
      return E_INVALIDARG;
    }
    *program = chosen;
    return S_OK;
  }
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    *why = std::string("cannot find the running program to look beside it for ") +
           kServiceProgramName + ": " + error.message();
    return HresultFromErrno(error.value());
  }
  // A program replaced while it runs reads as "PATH (deleted)"; its directory still holds the
  // service that came with the new one.
  *program = (self.parent_path() / kServiceProgramName).string();
  return S_OK;
}
