// The local names the service accepts for downloads.
#pragma once

#include <string>

#include "platform/com/hresult.h"

// Checks `name` (UTF-8) and makes it absolute: its folder resolved as the kernel resolves it
// (against the current directory, symbolic links followed, then "." and ".."), its last part
// kept byte for byte. E_INVALIDARG for an empty name, a name of a folder (ending in '/', "."
// or "..", or an existing folder), a folder that does not exist, a last part longer than the
// folder's file system allows (for itself or for its temporary file, temporary_file.h) or a
// path past PATH_MAX; E_ACCESSDENIED when this user may not create files in the folder or
// not enter it. On failure *absolute is empty and *why says what is wrong ("the folder /x
// does not exist").
HRESULT ResolveLocalName(const std::string& name, std::string* absolute, std::string* why);
