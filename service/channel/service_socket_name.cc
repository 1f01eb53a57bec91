#include "service/channel/service_socket_name.h"

#include <stdlib.h>

#include <cstdint>
#include <memory>

#include "service/store/store_directory.h"

namespace {

bool IsDefaultStore(std::string_view state_real_path) {
  const std::string default_path = DefaultStateDirectory();
  if (default_path.empty()) return false;
  const std::unique_ptr<char, decltype(&free)> real(realpath(default_path.c_str(), nullptr), &free);
  return real != nullptr && state_real_path == real.get();
}

}  // namespace

std::string ServiceSocketName(std::string_view state_real_path) {
  if (IsDefaultStore(state_real_path)) return kDefaultStoreSocketName;
  // A digest, not a secret: the directory is private and every peer's uid is checked. FNV-1a
  // needs no library and never changes, so every release finds the same name.
  std::uint64_t digest = 0xcbf29ce484222325ULL;
  for (const char byte : state_real_path) {
    digest ^= static_cast<unsigned char>(byte);
    digest *= 0x100000001b3ULL;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name = "service-";
  for (int shift = 60; shift >= 0; shift -= 4) name += kHex[(digest >> shift) & 0xF];
  return name + ".socket";
}

HRESULT ServiceSocketNameOf(const PrivateDirectory& state, std::string* name) {
  name->clear();
  // The descriptor names the directory that passed the checks, whatever its path has become.
  std::string real_path;
  if (HRESULT result = state.RealPath(&real_path); FAILED(result)) return result;
  *name = ServiceSocketName(real_path);
  return S_OK;
}
