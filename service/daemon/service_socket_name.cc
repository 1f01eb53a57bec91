#include "service/daemon/service_socket_name.h"

#include <cstdint>

std::string ServiceSocketName(std::string_view state_real_path) {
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
