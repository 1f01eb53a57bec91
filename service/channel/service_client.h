// A client's way to the service process: reaches it, starting it when none runs, and keeps
// the connection for the calls that follow.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/com/guid.h"
#include "platform/com/hresult.h"
#include "service/channel/service_connection.h"

// Free-threaded; calls are served one at a time over one connection, kept between calls.
// Each call returns within the timeout given at construction, whatever the service does.
//
// A call sends its message on the kept connection; when there is none, or the service has
// gone (ended when idle, killed), it connects again, and when nobody listens it starts the
// service (FindServiceProgram, LaunchService) and waits for its socket, backing off from a
// few milliseconds. A message is tried on at most two connections: the service takes a
// wake-up or the same login twice without harm. Many clients that start the service
// at once leave one: the instance lock decides, and the other starts end quietly.
//
// On failure the result says what happened and *why says it in words for the log or the
// error's text (never with a credential), so that the caller can transfer by itself:
//   E_ACCESSDENIED, other directory failures  no usable state or runtime directory, or the
//                                             socket is another user's
//   HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)  the service executable is missing
//   E_ACCESSDENIED                            ... or not executable
//   failures of the lock file                 the service could not take its lock
//   RPC_E_DISCONNECTED                        no service answered within the timeout (one
//                                             that ends at once, a stalled one, another
//                                             call that held the connection all along)
// *why is cleared on success. When what listens on the socket takes the connection but does
// not answer, *why names its pid, and the service is started: whatever listens there and
// is not the store's service gives the name up to it (a stalled service keeps its lock, and
// the start ends at once).
//
// What the client does otherwise than a user would expect, though the call may succeed
// (the socket in the state directory, since the runtime directory's parent was refused),
// goes to the note sink given at construction, once for each note that differs from the
// last.
class ServiceClient {
 public:
  // Long enough for a service to start on a loaded machine; short enough that a client that
  // has to transfer by itself is not held up noticeably.
  static constexpr std::chrono::milliseconds kCallTimeout{2000};

  // Called in a call's turn, on its thread.
  using NoteSink = std::function<void(const std::string& note)>;

  explicit ServiceClient(std::chrono::milliseconds call_timeout = kCallTimeout,
                         NoteSink note_sink = {})
      : call_timeout_(call_timeout), note_sink_(std::move(note_sink)) {}

  // Asks the service to look at the store now.
  HRESULT Wake(std::string* why);

  // Gives the service `url`, the URL with its user part of file `file_index` of job `job`.
  // E_INVALIDARG, nothing sent and no service started, for a URL that cannot travel (see
  // CanCarryCredentials).
  HRESULT SendCredentials(const GUID& job, std::uint32_t file_index, std::string_view url,
                          std::string* why);

  // Gives the service `value`, the whole value with its login of proxy variable `variable`
  // of the client that resumes job `job`. E_INVALIDARG, nothing sent and no service started,
  // for a pair that cannot travel (see CanCarryProxyLogin).
  HRESULT SendProxyLogin(const GUID& job, std::string_view variable, std::string_view value,
                         std::string* why);

 private:
  using Clock = std::chrono::steady_clock;

  // Waits for the turn to use the connection, then sends with `send` on it.
  template <typename Send>
  HRESULT Deliver(const Send& send, std::string* why);

  // Sends on the connection, reaching the service first when there is none. In turn only.
  template <typename Send>
  HRESULT DeliverInTurn(const Send& send, Clock::time_point deadline, std::string* why);

  // Connects connection_, starting the service when nobody listens. In turn only.
  HRESULT Reach(Clock::time_point deadline, std::string* why);

  // Says why a connection made was not answered, and starts the service. In turn only.
  void OnUnanswered(pid_t listener, std::string* why);

  const std::chrono::milliseconds call_timeout_;
  const NoteSink note_sink_;
  // One call at a time has the turn. A flag and a condition rather than a timed mutex: the
  // wait is bounded by the steady clock, and ThreadSanitizer sees this kind of wait.
  std::mutex mutex_;
  std::condition_variable turn_ended_;
  bool in_turn_ = false;                           // guarded by mutex_
  std::unique_ptr<ServiceConnection> connection_;  // used by the call in turn only
  std::string socket_path_;                        // connection_'s, for words; in turn only
  std::string last_note_;                          // in turn only
};
