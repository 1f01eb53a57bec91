#include "service/channel/service_client.h"

#include <algorithm>
#include <thread>

#include "service/channel/channel_message.h"
#include "service/channel/instance_lock.h"
#include "service/channel/private_directory.h"
#include "service/channel/service_launcher.h"
#include "service/channel/service_log.h"
#include "service/channel/service_program.h"
#include "service/channel/service_socket_name.h"

namespace {

using std::chrono::milliseconds;

// The first wait for a service just started, doubled after each miss up to the longest:
// a service that starts in a few milliseconds is met at once, a slow one is not polled hard.
constexpr milliseconds kFirstRetry(2);
constexpr milliseconds kLongestRetry(64);

// A started service may meet the one before it still holding the lock as it ends (idle, in
// the moment between removing its socket and ending); it then ends quietly, and is started
// again after this long without a socket.
constexpr milliseconds kRestartAfter(500);

std::string Milliseconds(milliseconds time) { return std::to_string(time.count()) + " ms"; }

}  // namespace

HRESULT ServiceClient::Wake(std::string* why) {
  return Deliver(
      [](ServiceConnection& connection, milliseconds timeout) { return connection.Wake(timeout); },
      why);
}

HRESULT ServiceClient::SendCredentials(const GUID& job, std::uint32_t file_index,
                                       std::string_view url, std::string* why) {
  why->clear();
  if (!CanCarryCredentials(url)) {
    *why = "a URL that cannot be given to the service (empty, too long or with a NUL)";
    return E_INVALIDARG;
  }
  return Deliver(
      [&](ServiceConnection& connection, milliseconds timeout) {
        return connection.SendCredentials(job, file_index, url, timeout);
      },
      why);
}

HRESULT ServiceClient::SendProxyLogin(const GUID& job, std::string_view variable,
                                      std::string_view value, std::string* why) {
  why->clear();
  if (!CanCarryProxyLogin(variable, value)) {
    *why = "a proxy that cannot be given to the service (empty, too long or with a NUL)";
    return E_INVALIDARG;
  }
  return Deliver(
      [&](ServiceConnection& connection, milliseconds timeout) {
        return connection.SendProxyLogin(job, variable, value, timeout);
      },
      why);
}

template <typename Send>
HRESULT ServiceClient::Deliver(const Send& send, std::string* why) {
  why->clear();
  const auto deadline = Clock::now() + call_timeout_;
  {
    std::unique_lock lock(mutex_);
    if (!turn_ended_.wait_until(lock, deadline, [this] { return !in_turn_; })) {
      *why = "another call to the service did not end within " + Milliseconds(call_timeout_);
      return RPC_E_DISCONNECTED;
    }
    in_turn_ = true;
  }
  const HRESULT result = DeliverInTurn(send, deadline, why);
  {
    std::lock_guard lock(mutex_);
    in_turn_ = false;
  }
  turn_ended_.notify_one();
  return result;
}

template <typename Send>
HRESULT ServiceClient::DeliverInTurn(const Send& send, Clock::time_point deadline,
                                     std::string* why) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (connection_ == nullptr) {
      if (HRESULT result = Reach(deadline, why); FAILED(result)) return result;
    }
    const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
    const HRESULT result = send(*connection_, std::max(left, milliseconds(0)));
    if (SUCCEEDED(result)) {
      why->clear();
      return result;
    }
    const pid_t listener = connection_->listener_pid();
    connection_.reset();
    if (Clock::now() >= deadline) {
      OnUnanswered(listener, why);
      return RPC_E_DISCONNECTED;
    }
  }
  *why =
      "the service closed the connection or did not answer within " + Milliseconds(call_timeout_);
  return RPC_E_DISCONNECTED;
}

void ServiceClient::OnUnanswered(pid_t listener, std::string* why) {
  *why = "the process " + std::to_string(listener) + " that listens on " + socket_path_ +
         " took the connection but did not answer within " + Milliseconds(call_timeout_);
  std::string program;
  std::string not_started;
  if (SUCCEEDED(FindServiceProgram(&program, &not_started))) {
    LaunchService(program, {}, &not_started);
  }
}

HRESULT ServiceClient::Reach(Clock::time_point deadline, std::string* why) {
  // Both opened anew each time: the session's manager may have removed and made again the
  // runtime directory that the service the client last met was in. The state directory comes
  // first, since it names the socket: a client reaches its own store's service only.
  std::unique_ptr<PrivateDirectory> state;
  std::string detail;
  if (HRESULT result = PrivateDirectory::OpenState(&state, &detail); FAILED(result)) {
    *why = "no usable state directory for the service: " + detail;
    return result;
  }
  std::string socket_name;
  if (HRESULT result = ServiceSocketNameOf(*state, &socket_name); FAILED(result)) {
    *why = "cannot name the service's socket for the state directory " + state->path();
    return result;
  }
  std::unique_ptr<PrivateDirectory> runtime;
  std::string note;
  if (HRESULT result = PrivateDirectory::OpenRuntime(&runtime, &detail, &note); FAILED(result)) {
    *why = "no usable place for the service's socket: " + detail;
    return result;
  }
  if (note != last_note_) {
    last_note_ = note;
    if (!note.empty() && note_sink_) note_sink_(note);
  }
  const std::string socket_path = runtime->path() + "/" + socket_name;
  socket_path_ = socket_path;
  const auto connect = [&]() -> HRESULT {
    const HRESULT result = ServiceConnection::Connect(*runtime, socket_name, &connection_);
    if (result == E_ACCESSDENIED) {
      *why = "the socket " + socket_path + " is another user's";
    } else if (FAILED(result)) {
      *why = "cannot connect to " + socket_path;
    }
    return result;
  };
  HRESULT connected = connect();
  if (connected != RPC_E_DISCONNECTED && connected != HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION)) {
    return connected;
  }

  // Nobody listens. What the service would fail on first is told here, in words, rather than
  // found after the wait in a log that it may not have had the chance to write.
  if (HRESULT result = InstanceLock::CheckOpens(*state); FAILED(result)) {
    *why = "the service cannot take its lock " + state->path() + "/" + kInstanceLockName;
    return result;
  }
  std::string program;
  if (HRESULT result = FindServiceProgram(&program, why); FAILED(result)) return result;

  // A full backlog is a live service: it is waited for a while before another is started.
  auto next_start = connected == RPC_E_DISCONNECTED ? Clock::now() : Clock::now() + kRestartAfter;
  milliseconds retry = kFirstRetry;
  for (;;) {
    if (Clock::now() >= next_start) {
      if (HRESULT result = LaunchService(program, {}, why); FAILED(result)) return result;
      next_start = Clock::now() + kRestartAfter;
    }
    const auto now = Clock::now();
    if (now >= deadline) break;
    std::this_thread::sleep_for(std::min<Clock::duration>(retry, deadline - now));
    retry = std::min(retry * 2, kLongestRetry);
    connected = connect();
    if (connected != RPC_E_DISCONNECTED &&
        connected != HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION)) {
      return connected;
    }
  }
  *why = "the service " + program + " was started but did not answer on " + socket_path +
         " within " + Milliseconds(call_timeout_) + "; its log " + state->path() + "/" +
         kServiceLogName + " may say why";
  return RPC_E_DISCONNECTED;
}
