#include "service/store/transfer_environment.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <span>

#include "service/names/remote_url.h"

namespace {

// A variable that names a proxy, which may carry a login (no_proxy lists hosts).
bool NamesProxy(std::string_view name) {
  return (name.ends_with("_proxy") || name.ends_with("_PROXY")) && name != "no_proxy" &&
         name != "NO_PROXY";
}

// `environment` as the store keeps it.
ClientEnvironment WithoutProxyLogins(const ClientEnvironment& environment) {
  ClientEnvironment kept;
  for (const auto& [name, value] : environment.variables) {
    kept.variables.emplace(name, NamesProxy(name) ? ProxyWithoutLogin(value) : value);
  }
  return kept;
}

// The whole values captured in this process, by job.
struct Remembered {
  std::mutex mutex;
  std::map<GUID, ClientEnvironment, GuidLess> environments;
};

Remembered& Memory() {
  static Remembered* const memory = new Remembered;  // used until the process ends
  return *memory;
}

}  // namespace

ClientEnvironment CaptureTransferEnvironment(const GUID& id, bool with_program) {
  ClientEnvironment whole;
  auto capture = [&](std::span<const std::string_view> names) {
    for (std::string_view name : names) {
      const char* value = std::getenv(std::string(name).c_str());
      if (value != nullptr && value[0] != '\0') whole.variables.emplace(name, value);
    }
  };
  capture(kTransferVariables);
  if (with_program) capture(kProgramVariables);
  ClientEnvironment stored = WithoutProxyLogins(whole);
  Remembered& memory = Memory();
  std::lock_guard<std::mutex> lock(memory.mutex);
  if (stored == whole) {
    memory.environments.erase(id);
  } else {
    memory.environments[id] = std::move(whole);
  }
  return stored;
}

ClientEnvironment TransferEnvironmentOf(const JobRecord& job) {
  Remembered& memory = Memory();
  {
    std::lock_guard<std::mutex> lock(memory.mutex);
    auto found = memory.environments.find(job.id);
    // Resumed since by another process, with settings of its own: those hold.
    if (found != memory.environments.end() &&
        WithoutProxyLogins(found->second) == job.environment) {
      return found->second;
    }
  }
  return job.environment;
}

void ForgetTransferEnvironment(const GUID& id) {
  Remembered& memory = Memory();
  std::lock_guard<std::mutex> lock(memory.mutex);
  memory.environments.erase(id);
}
