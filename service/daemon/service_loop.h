// The service process's channel: takes connections on its socket, reads the clients'
// messages, hands them to the TransferHost and answers each; and decides when the process
// has been idle long enough to end.
#pragma once

#include <chrono>
#include <memory>

#include "platform/com/hresult.h"
#include "service/daemon/network_watch.h"
#include "service/daemon/service_log.h"
#include "service/daemon/transfer_host.h"
#include "service/daemon/unique_fd.h"
#include "service/daemon/unix_socket.h"

class ServiceLoop {
 public:
  enum class Ending { kIdle, kStopped };

  // Connections served at once; one more is closed as it comes, and logged.
  static constexpr std::size_t kMaxConnections = 256;

  // `listener`, `host` and `log` must outlive the loop.
  static HRESULT Create(SocketListener* listener, TransferHost* host, ServiceLog* log,
                        std::chrono::milliseconds idle_timeout, std::unique_ptr<ServiceLoop>* loop);

  // Serves until the host has had no work and no client has sent a message for the idle
  // time, or until RequestStop. Connections still open are closed on return. A connection
  // that sends anything malformed (see ChannelReader), or does not read its answers, is
  // closed and logged; one from another user is refused and logged; neither touches the
  // others. Call once, on one thread; the host is called on that thread.
  Ending Run();

  // Tells the host of the kernel's view of the network (TransferHost::OnNetworkChanged)
  // before the first message and at every change that `watch` reports. Optional; before Run;
  // `watch` must outlive the loop.
  void WatchNetwork(NetworkWatch* watch) { network_ = watch; }

  // Makes Run return soon. Any thread; async-signal-safe, so a signal handler may call it;
  // before Run it makes Run return at once.
  void RequestStop();

 private:
  ServiceLoop(SocketListener* listener, TransferHost* host, ServiceLog* log,
              std::chrono::milliseconds idle_timeout, UniqueFd stop_event)
      : listener_(listener),
        host_(host),
        log_(log),
        idle_timeout_(idle_timeout),
        stop_event_(std::move(stop_event)) {}

  SocketListener* listener_;
  TransferHost* host_;
  ServiceLog* log_;
  std::chrono::milliseconds idle_timeout_;
  UniqueFd stop_event_;
  NetworkWatch* network_ = nullptr;
};
