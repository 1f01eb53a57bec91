// Where a user's job store lives: $XDG_STATE_HOME/quillory/, or ~/.local/state/quillory/
// when XDG_STATE_HOME is unset, empty or relative.
#pragma once

#include <string>

#include "platform/com/hresult.h"

// Finds the store directory and creates what is missing of it (the store directory itself
// 0700). Refuses, with E_ACCESSDENIED, a store directory that is not a directory, belongs to
// another user or is open to group or others. On success *store_file is the store file's
// path; on failure it is empty and *detail says in words (UTF-8) what failed, naming the
// folder.
HRESULT PrepareStoreDirectory(std::string* store_file, std::string* detail);
