// The version of a local source file (a file:// URL's), as the file engine reports it and
// Complete checks it: a file of another size or modification time is another version.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

// Names the version of a source file whose status is `status`.
std::string SourceVersion(const struct stat& status);

// The permission bits that the delivered copy of the local source file `path` may have at
// most: a copy is never more open than its source. The source's own bits while it is still
// the version copied (`validator`); owner-only when it is gone or another version now.
mode_t CopyPermissionLimit(const std::string& path, const std::string& validator);
