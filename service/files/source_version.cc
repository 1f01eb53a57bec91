/*
 * Turns a file's size and modification time into text, such as "5:10.7" for 5 bytes, and compares
 * it to detect a changed source.
 */
#include "service/files/source_version.h"

std::string SourceVersion(const struct stat& status) {
  return std::to_string(status.st_size) + ":" + std::to_string(status.st_mtim.tv_sec) + "." +
         std::to_string(status.st_mtim.tv_nsec);
}

mode_t CopyPermissionLimit(const std::string& path, const std::string& validator) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0 || SourceVersion(status) != validator) return 0600;
  return status.st_mode & 07777;
}
