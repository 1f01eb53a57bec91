// The service process's channel: takes connections on its socket, reads the clients'
// messages, hands them to the TransferHost and answers each; and decides when the process
// has been idle long enough to end.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/com/hresult.h"
#include "service/channel/service_log.h"
#include "service/channel/unique_fd.h"
#include "service/channel/unix_socket.h"
#include "service/daemon/network_watch.h"
#include "service/daemon/transfer_host.h"

class ServiceLoop {
 public:
  enum class Ending {
    kIdle,
    kStopped,
    // The socket's name is this service's no more (NameCheck).
    kNameLost,
  };

  // Connections served at once; one more makes room by closing the connection that has
  // been idle longest, and that is logged.
  static constexpr std::size_t kMaxConnections = 256;

  // Asked at every look (each check for the host's work, and before the messages that came
  // in are served): false once the socket's name belongs to this service no more, since
  // the store's folder that it was named after has moved or gone. Run then stops listening
  // and returns kNameLost without answering what came in, so that its client goes on to
  // the service of the folder that is there now.
  using NameCheck = std::function<bool()>;

  // `listener`, `host` and `log` must outlive the loop.
  static HRESULT Create(SocketListener* listener, TransferHost* host, ServiceLog* log,
                        std::chrono::milliseconds idle_timeout, NameCheck name_is_ours,
                        std::unique_ptr<ServiceLoop>* loop);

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

  // Asked at every check for the host's work: once `condition` is true, `note` is logged
  // (once) and the idle time becomes kShortIdleTimeout when it was longer, so that the
  // process ends soon after its work is done. Optional; before Run.
  void EndSoonWhen(std::function<bool()> condition, std::string note) {
    end_soon_ = std::move(condition);
    end_soon_note_ = std::move(note);
  }
  static constexpr std::chrono::milliseconds kShortIdleTimeout{1000};

  // Makes Run return soon. Any thread; async-signal-safe, so a signal handler may call it;
  // before Run it makes Run return at once.
  void RequestStop();

 private:
  ServiceLoop(SocketListener* listener, TransferHost* host, ServiceLog* log,
              std::chrono::milliseconds idle_timeout, NameCheck name_is_ours, UniqueFd stop_event)
      : listener_(listener),
        host_(host),
        log_(log),
        idle_timeout_(idle_timeout),
        name_is_ours_(std::move(name_is_ours)),
        stop_event_(std::move(stop_event)) {}

  SocketListener* listener_;
  TransferHost* host_;
  ServiceLog* log_;
  std::chrono::milliseconds idle_timeout_;
  NameCheck name_is_ours_;
  UniqueFd stop_event_;
  NetworkWatch* network_ = nullptr;
  std::function<bool()> end_soon_;
  std::string end_soon_note_;
};
