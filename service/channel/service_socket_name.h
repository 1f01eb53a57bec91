// The name of a store's service socket in the runtime directory. Stores of one user may share
// that directory (another XDG_STATE_HOME in the same session): each store's service listens
// on a name of its own, so that a client only ever reaches the service of its own store.
#pragma once

#include <string>
#include <string_view>

#include "platform/com/hresult.h"
#include "service/channel/private_directory.h"

// The name of the user's default store's socket (~/.local/state/quillory, however it is
// reached): fixed, so that a unit file can name it ($XDG_RUNTIME_DIR/quillory/service.socket)
// and a supervisor can listen on it for the service.
inline constexpr char kDefaultStoreSocketName[] = "service.socket";

// kDefaultStoreSocketName when `state_real_path` is the real path of the user's default
// store. Else "service-" and 16 hex digits of a 64-bit FNV-1a digest of `state_real_path`, the real
// path of the store's folder (links resolved), then ".socket": short, so that the socket's path
// stays far from the limit of a socket address (it is reached through the directory's
// descriptor anyway), and stable across releases and processes.
std::string ServiceSocketName(std::string_view state_real_path);

// The socket name of the store in `state`, the open state directory: its real path as the
// kernel resolves the open descriptor. A failure of that resolution is returned.
HRESULT ServiceSocketNameOf(const PrivateDirectory& state, std::string* name);
