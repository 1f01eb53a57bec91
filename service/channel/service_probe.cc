/*
 * Follows a client's path to the service: finds the store, derives the socket name from its open
 * directory, connects and sends a wake-up. Failures on the way to the connection mostly end in an
 * empty note, since they do not show that a listener is stuck.
 */
#include "service/channel/service_probe.h"

#include <sys/stat.h>

#include <memory>

#include "service/channel/private_directory.h"
#include "service/channel/service_connection.h"
#include "service/channel/service_socket_name.h"
#include "service/store/store_directory.h"

namespace {

// Opens `path` as PrivateDirectory::Open does, when it exists and passes its checks.
std::unique_ptr<PrivateDirectory> OpenExisting(const std::string& path) {
  std::unique_ptr<PrivateDirectory> directory;
  struct stat status {};
  // The lstat keeps Open from being called on a missing path. Its result is not looked at, because
  // callers test the pointer.
  if (lstat(path.c_str(), &status) == 0) PrivateDirectory::Open(path, &directory);
  return directory;
}

}  // namespace

std::string UnansweredServiceNote(std::chrono::milliseconds timeout) {
  std::string store_file;
  std::string detail;
  if (FindStoreFile(&store_file, &detail) != S_OK) return {};
  const std::unique_ptr<PrivateDirectory> state =
      OpenExisting(store_file.substr(0, store_file.rfind('/')));
  std::string name;
  if (state == nullptr || FAILED(ServiceSocketNameOf(*state, &name))) return {};
  const std::string runtime_path = PrivateDirectory::FindRuntime();
  std::unique_ptr<PrivateDirectory> opened;
  // Without a runtime path the state directory holds the socket. A runtime path that cannot be
  // opened ends the probe rather than falling back.
  if (!runtime_path.empty()) {
    opened = OpenExisting(runtime_path);
    if (opened == nullptr) return {};
  }
  const PrivateDirectory& runtime = opened != nullptr ? *opened : *state;
  const std::string socket_path = runtime.path() + "/" + name;
  std::unique_ptr<ServiceConnection> connection;
  const HRESULT connected = ServiceConnection::Connect(runtime, name, &connection);
  // ConnectToSocket gives this code for EAGAIN, when the listener's queue of waiting connections
  // is full.
  if (connected == HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION)) {
    return "a process listens on " + socket_path +
           " but takes no connection: clients transfer their jobs by themselves";
  }
  if (connected == E_ACCESSDENIED) {
    return "the socket " + socket_path +
           " is another user's: clients transfer their jobs by themselves";
  }
  // The order matters: connection is used only after Connect has succeeded.
  if (FAILED(connected) || SUCCEEDED(connection->Wake(timeout))) return {};
  return "the process " + std::to_string(connection->listener_pid()) + " that listens on " +
         socket_path + " does not answer: clients transfer their jobs by themselves";
}
