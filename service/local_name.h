// The local names the service accepts for downloads.
#pragma once

#include <string>

#include "platform/com/hresult.h"

// Checks `name` (UTF-8) and makes it absolute against the current directory, lexically
// (".." and "." removed). E_INVALIDARG for an empty name, a name of a directory (ending in
// '/', or an existing directory) or one whose directory does not exist; E_ACCESSDENIED when
// the directory is not writable. On failure *absolute is empty.
HRESULT ResolveLocalName(const std::string& name, std::string* absolute);
