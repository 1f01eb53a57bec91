#include "service/daemon/service_socket_name.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "service/text/system_errors.h"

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
  const std::unique_ptr<char, decltype(&std::free)> real(
      realpath(("/proc/self/fd/" + std::to_string(state.fd())).c_str(), nullptr), &std::free);
  if (real == nullptr) return HresultFromErrno(errno);
  *name = ServiceSocketName(real.get());
  return S_OK;
}
