/*
 * Keeps proxy logins apart from the settings that go to the store. Capturing reads the
 * environment, puts each whole value with a login into one table in this process, keyed by job and
 * variable, and returns a copy with the logins cut out; a transfer later starts from the stored
 * copy and puts the whole values back where they still belong. A job's logins stay until they are
 * forgotten or its environment is captured again. One mutex guards the table and its byte count,
 * and callers get copies, not references into it.
 */
#include "service/store/transfer_environment.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <span>

#include "service/names/remote_url.h"
#include "service/text/secret_text.h"

namespace {

// `environment` as the store keeps it.
ClientEnvironment WithoutProxyLogins(const ClientEnvironment& environment) {
  ClientEnvironment kept;
  for (const auto& [name, value] : environment.variables) {
    kept.variables.emplace(name, IsProxyVariable(name) ? ProxyWithoutLogin(value) : value);
  }
  return kept;
}

// The whole values of proxy variables with a login, by job and variable.
struct Remembered {
  std::mutex mutex;
  std::map<GUID, std::map<std::string, SecretText, std::less<>>, GuidLess> logins;
  std::size_t bytes = 0;

  // Under the mutex.
  void Forget(const GUID& id) {
    auto job = logins.find(id);
    if (job == logins.end()) return;
    // The sizes are read before the erase, which destroys them; a job without an entry changes
    // nothing.
    for (const auto& [name, value] : job->second) bytes -= value.size();
    logins.erase(job);
  }
  void Put(const GUID& id, std::string_view name, std::string_view value) {
    SecretText& kept = logins[id][std::string(name)];
    // A new name starts as an empty entry and takes off nothing; a known one takes off its old
    // size first. Replacing 30 bytes by 20 thus lowers the count by 10.
    bytes -= kept.size();
    kept = SecretText(value);
    bytes += kept.size();
  }
};

Remembered& Memory() {
  // Built once, at the first call, and never destroyed, so a thread still running at exit does not
  // find it gone.
  static Remembered* const memory = new Remembered;  // used until the process ends
  return *memory;
}

// The variables of kTransferVariables, and of kProgramVariables `with_program`, that this
// process's environment sets, not empty.
ClientEnvironment ReadEnvironment(bool with_program) {
  ClientEnvironment whole;
  auto capture = [&](std::span<const std::string_view> names) {
    for (std::string_view name : names) {
      const char* value = std::getenv(std::string(name).c_str());
      if (value != nullptr && value[0] != '\0') whole.variables.emplace(name, value);
    }
  };
  capture(kTransferVariables);
  if (with_program) capture(kProgramVariables);
  return whole;
}

}  // namespace

bool IsProxyVariable(std::string_view name) {
  return IsTransferVariable(name) && (name.ends_with("_proxy") || name.ends_with("_PROXY")) &&
         name != "no_proxy" && name != "NO_PROXY";
}

bool HasProxyLogin(std::string_view value) { return ProxyWithoutLogin(value) != value; }

ClientEnvironment CaptureTransferEnvironment(const GUID& id, bool with_program) {
  ClientEnvironment whole = ReadEnvironment(with_program);
  Remembered& memory = Memory();
  std::lock_guard<std::mutex> lock(memory.mutex);
  // Clears the job's old entry whole, so that a variable which has since lost its login, or is no
  // longer set, leaves none behind.
  memory.Forget(id);
  for (const auto& [name, value] : whole.variables) {
    if (IsProxyVariable(name) && HasProxyLogin(value)) memory.Put(id, name, value);
  }
  ClientEnvironment stored = WithoutProxyLogins(whole);
  // Comes after the stored copy is made, since it overwrites the values that copy is built from.
  for (auto& [name, value] : whole.variables) WipeString(&value);
  return stored;
}

std::vector<std::pair<std::string, std::string>> ProxyLoginsInEnvironment() {
  std::vector<std::pair<std::string, std::string>> logins;
  for (auto& [name, value] : ReadEnvironment(false).variables) {
    if (IsProxyVariable(name) && HasProxyLogin(value)) logins.emplace_back(name, std::move(value));
  }
  return logins;
}

std::vector<std::pair<std::string, std::string>> RememberedProxyLogins(const GUID& id) {
  Remembered& memory = Memory();
  std::lock_guard<std::mutex> lock(memory.mutex);
  std::vector<std::pair<std::string, std::string>> logins;
  if (auto job = memory.logins.find(id); job != memory.logins.end()) {
    for (const auto& [name, value] : job->second) logins.emplace_back(name, value.view());
  }
  return logins;
}

void RememberProxyLogin(const GUID& id, std::string_view name, std::string_view value) {
  Remembered& memory = Memory();
  std::lock_guard<std::mutex> lock(memory.mutex);
  // Touches this one variable; unlike a capture, it leaves the job's other logins in place.
  memory.Put(id, name, value);
}

ClientEnvironment TransferEnvironmentOf(const JobRecord& job) {
  ClientEnvironment environment = job.environment;
  Remembered& memory = Memory();
  std::lock_guard<std::mutex> lock(memory.mutex);
  auto found = memory.logins.find(job.id);
  if (found == memory.logins.end()) return environment;
  for (const auto& [name, whole] : found->second) {
    // Changes only variables that the store already holds; a remembered one that the store lacks
    // is not added.
    auto stored = environment.variables.find(name);
    // Resumed since by another client, with a proxy of its own: that one holds, without the
    // login meant for the one before.
    if (stored != environment.variables.end() &&
        stored->second == ProxyWithoutLogin(whole.view())) {
      stored->second = whole.view();
    }
  }
  return environment;
}

void ForgetTransferEnvironment(const GUID& id) {
  Remembered& memory = Memory();
  std::lock_guard<std::mutex> lock(memory.mutex);
  memory.Forget(id);
}

std::vector<GUID> JobsWithProxyLogins() {
  Remembered& memory = Memory();
  std::lock_guard<std::mutex> lock(memory.mutex);
  std::vector<GUID> ids;
  for (const auto& [id, logins] : memory.logins) ids.push_back(id);
  return ids;
}

std::size_t RememberedProxyLoginBytes() {
  Remembered& memory = Memory();
  std::lock_guard<std::mutex> lock(memory.mutex);
  return memory.bytes;
}
