// A client's connection to the service process: the wake-up and the logins it sends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/com/guid.h"
#include "platform/com/hresult.h"
#include "service/channel/private_directory.h"
#include "service/channel/unique_fd.h"

// One connection, used by one thread at a time. Each call returns once the service has
// confirmed that it took the message in. RPC_E_DISCONNECTED when the service closed the
// connection or did not answer within `timeout`: it may not have taken the message in, and
// the connection is closed (a client then starts the service, or transfers by itself).
// ServiceClient keeps one, starts the service and reconnects.
class ServiceConnection {
 public:
  // How long a call waits for the service's answer unless told otherwise.
  static constexpr std::chrono::milliseconds kAnswerTimeout{5000};

  // Connects to the service's socket `name` (service_socket_name.h) in `runtime`.
  // RPC_E_DISCONNECTED when no service listens; E_ACCESSDENIED when the socket is another
  // user's.
  static HRESULT Connect(const PrivateDirectory& runtime, const std::string& name,
                         std::unique_ptr<ServiceConnection>* connection);

  // The process that listens on the socket, as the kernel saw it at the connection.
  pid_t listener_pid() const { return listener_pid_; }

  // Asks the service to look at the store now.
  HRESULT Wake(std::chrono::milliseconds timeout = kAnswerTimeout);

  // Gives the service `url`, the URL with its user part of file `file_index` of job `job`.
  // E_INVALIDARG, nothing sent, for an empty URL, one with a NUL or one past
  // kMaxRemoteUrlBytes.
  HRESULT SendCredentials(const GUID& job, std::uint32_t file_index, std::string_view url,
                          std::chrono::milliseconds timeout = kAnswerTimeout);

  // Gives the service `value`, the whole value with its login of the proxy variable
  // `variable` of the client that resumes job `job`. E_INVALIDARG, nothing sent, for a pair
  // that cannot travel (CanCarryProxyLogin).
  HRESULT SendProxyLogin(const GUID& job, std::string_view variable, std::string_view value,
                         std::chrono::milliseconds timeout = kAnswerTimeout);

 private:
  ServiceConnection(UniqueFd socket, pid_t listener_pid)
      : socket_(std::move(socket)), listener_pid_(listener_pid) {}

  HRESULT Exchange(const std::string& message, std::chrono::milliseconds timeout);

  UniqueFd socket_;
  pid_t listener_pid_;
};
