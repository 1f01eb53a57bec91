// Where a user's job store lives: $XDG_STATE_HOME/quillory/, or ~/.local/state/quillory/
// when XDG_STATE_HOME is unset, empty or relative.
#pragma once

#include <string>

#include "platform/com/hresult.h"

// Finds the state directory ($XDG_STATE_HOME/quillory/ or ~/.local/state/quillory/) and
// creates what is missing of it, refused as PreparePrivateDirectory refuses. On success
// *directory is its path, without a trailing slash; on failure it is cleared and *detail says
// in words (UTF-8) what failed, naming the folder.
HRESULT PrepareStateDirectory(std::string* directory, std::string* detail);

// The user's default state directory, ~/.local/state/quillory, whatever XDG_STATE_HOME says;
// empty when there is no home folder.
std::string DefaultStateDirectory();

// Creates `directory` (0700) when it is missing; its parent must exist. Refuses, with
// E_ACCESSDENIED, one that is not a directory (a symbolic link to one included), belongs to
// another user or is open to group or others. On failure *detail says in words what failed.
HRESULT PreparePrivateDirectory(const std::string& directory, std::string* detail);

// Finds the store directory and creates what is missing of it (the store directory itself
// 0700). Refuses, with E_ACCESSDENIED, a store directory that is not a directory, belongs to
// another user or is open to group or others. On success *store_file is the store file's
// path; on failure it is empty and *detail says in words (UTF-8) what failed, naming the
// folder.
HRESULT PrepareStoreDirectory(std::string* store_file, std::string* detail);

// Where PrepareStoreDirectory puts the store file, found without creating or changing
// anything, for readers that must leave no trace. S_OK when the store directory exists and
// passes PreparePrivateDirectory's checks (the file itself may still be missing); S_FALSE
// when it does not exist; E_ACCESSDENIED when it is refused. *store_file is the file's path
// in each of these cases, and empty when no state directory can be found; *detail says in
// words what failed.
HRESULT FindStoreFile(std::string* store_file, std::string* detail);
