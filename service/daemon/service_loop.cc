#include "service/daemon/service_loop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <list>
#include <optional>
#include <string>
#include <vector>

#include "service/channel/channel_message.h"
#include "service/text/secret_text.h"
#include "service/text/system_errors.h"

namespace {

using Clock = std::chrono::steady_clock;

// How often the host is asked whether it has work; shorter for a shorter idle time.
constexpr std::chrono::milliseconds kWorkCheckInterval(1000);

// Connections taken in one round at most, so that a flood of them does not hold up the
// messages of those already open.
constexpr int kAcceptsPerRound = 64;

struct Connection {
  UniqueFd socket;
  PeerCredentials peer;
  ChannelReader reader;
};

// Connections in the order they last sent anything (or were taken), the longest idle first.
using Connections = std::list<Connection>;

std::string Describe(const PeerCredentials& peer) { return "pid " + std::to_string(peer.pid); }

std::string Hex(HRESULT result) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(result));
  return text;
}

// Answers a message taken in. False when the connection is to go: *fault says why when the
// client is at fault, and is empty when it just went away without waiting for the answer.
bool SendReceived(int socket, std::string* fault) {
  static const std::string received = EncodeMessage(MessageKind::kReceived);
  const ssize_t sent = send(socket, received.data(), received.size(), MSG_NOSIGNAL);
  if (sent == static_cast<ssize_t>(received.size())) return true;
  // A client that leaves its answers unread until the socket's buffer is full is not waited
  // for.
  *fault = sent >= 0 || errno == EAGAIN ? "its answers are not read" : "";
  return false;
}

}  // namespace

HRESULT ServiceLoop::Create(SocketListener* listener, TransferHost* host, ServiceLog* log,
                            std::chrono::milliseconds idle_timeout, NameCheck name_is_ours,
                            std::unique_ptr<ServiceLoop>* loop) {
  loop->reset();
  UniqueFd stop_event(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop_event.valid()) return HresultFromErrno(errno);
  loop->reset(new ServiceLoop(listener, host, log, idle_timeout, std::move(name_is_ours),
                              std::move(stop_event)));
  return S_OK;
}

void ServiceLoop::RequestStop() {
  const std::uint64_t one = 1;
  // Only write() here: this runs in signal handlers.
  [[maybe_unused]] const ssize_t ignored = write(stop_event_.get(), &one, sizeof one);
}

ServiceLoop::Ending ServiceLoop::Run() {
  auto idle_timeout = idle_timeout_;
  auto check_interval = std::min(idle_timeout, kWorkCheckInterval);
  bool ending_soon = false;
  auto last_activity = Clock::now();
  auto next_check = last_activity + check_interval;
  // After a failed accept (out of descriptors, say) the listener waits for the next check,
  // rather than wake the loop again at once.
  bool listener_paused = false;
  Connections connections;
  std::vector<pollfd> polled;
  std::vector<Connections::iterator> polled_connections;

  const auto close_connection = [&](Connections::iterator connection, const std::string& why) {
    if (!why.empty())
      log_->Write("closed connection of " + Describe(connection->peer) + ": " + why,
                  LogPriority::kWarning);
    connections.erase(connection);
  };
  // Nothing more is taken or answered: the connections close as Run returns.
  const auto lose_name = [&] {
    listener_->StopListening();
    return Ending::kNameLost;
  };

  // The network as of the start, then at each change: a change that leaves it as it was
  // may still be a new route, which is worth a retry of what failed on the old one.
  const auto tell_network = [&] {
    if (const std::optional<bool> connected = network_->Connected()) {
      host_->OnNetworkChanged(*connected);
    } else {
      log_->Write("cannot read the network's links and routes", LogPriority::kWarning);
    }
  };
  if (network_ != nullptr) tell_network();

  for (;;) {
    const auto now = Clock::now();
    if (now >= next_check) {
      if (!name_is_ours_()) return lose_name();
      if (!ending_soon && end_soon_ && end_soon_()) {
        ending_soon = true;
        log_->Write(end_soon_note_, LogPriority::kWarning);
        idle_timeout = std::min(idle_timeout, kShortIdleTimeout);
        check_interval = std::min(idle_timeout, kWorkCheckInterval);
      }
      if (host_->HasWork()) last_activity = now;
      if (now - last_activity >= idle_timeout) return Ending::kIdle;
      next_check = std::min(now + check_interval, last_activity + idle_timeout);
      listener_paused = false;
    }

    polled.clear();
    polled_connections.clear();
    polled.push_back({stop_event_.get(), POLLIN, 0});
    polled.push_back({listener_paused ? -1 : listener_->fd(), POLLIN, 0});
    for (auto it = connections.begin(); it != connections.end(); ++it) {
      polled.push_back({it->socket.get(), POLLIN, 0});
      polled_connections.push_back(it);
    }
    if (network_ != nullptr) polled.push_back({network_->fd(), POLLIN, 0});
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next_check - Clock::now());
    const int ready = poll(polled.data(), polled.size(),
                           static_cast<int>(std::max<std::int64_t>(0, wait.count())));
    if (ready < 0) {
      if (errno == EINTR) continue;
      log_->Write("poll failed: errno " + std::to_string(errno), LogPriority::kError);
      return Ending::kStopped;
    }
    if (polled[0].revents != 0) return Ending::kStopped;
    if (network_ != nullptr && polled.back().revents != 0 && network_->Drain()) tell_network();
    if (ready > (polled[1].revents != 0 ? 1 : 0) && !name_is_ours_()) return lose_name();

    for (std::size_t i = 0; i < polled_connections.size(); ++i) {
      if (polled[i + 2].revents == 0) continue;
      const auto connection = polled_connections[i];
      // One read per round keeps a busy client from starving the others.
      char chunk[16384];
      const ssize_t got = recv(connection->socket.get(), chunk, sizeof chunk, 0);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      std::string fault;
      if (got <= 0) {
        // A reset is a client that went away, not a fault of its messages.
        if (got == 0) connection->reader.Finish(&fault);
        close_connection(connection, fault);
        continue;
      }
      connections.splice(connections.end(), connections, connection);
      connection->reader.Append(std::string_view(chunk, static_cast<std::size_t>(got)));
      // The reader has its own copy of what may be a secret.
      WipeBytes(chunk, static_cast<std::size_t>(got));
      ChannelMessage message;
      ChannelReader::Status status;
      while ((status = connection->reader.Next(&message, &fault)) ==
             ChannelReader::Status::kMessage) {
        if (message.kind == MessageKind::kWake) {
          host_->OnWake();
        } else if (message.kind == MessageKind::kCredentials) {
          host_->OnCredentials(message.job, message.file_index, message.url.view());
        } else if (message.kind == MessageKind::kProxyLogin) {
          host_->OnProxyLogin(message.job, message.proxy_variable, message.proxy_value.view());
        } else {
          status = ChannelReader::Status::kMalformed;
          fault = "a reply sent to the service";
          break;
        }
        last_activity = Clock::now();
        if (!SendReceived(connection->socket.get(), &fault)) {
          status = ChannelReader::Status::kMalformed;
          break;
        }
      }
      if (status == ChannelReader::Status::kMalformed) close_connection(connection, fault);
    }

    // After the reads, which hold iterators of the connections that room is made among. All
    // that wait, up to a bound: one a round would let a burst of clients fill the listener's
    // backlog, and those after it would be turned away.
    for (int taken = 0; polled[1].revents != 0 && taken < kAcceptsPerRound; ++taken) {
      UniqueFd accepted;
      PeerCredentials peer;
      const HRESULT result = listener_->Accept(&accepted, &peer);
      if (result == S_FALSE) break;
      if (result == E_ACCESSDENIED) {
        log_->Write("refused connection of uid " + std::to_string(peer.uid) + ", " +
                        Describe(peer) + ": not this service's user",
                    LogPriority::kWarning);
      } else if (FAILED(result)) {
        log_->Write("accepting a connection failed: " + Hex(result), LogPriority::kWarning);
        listener_paused = true;
        break;
      } else {
        // Idle connections are the user's own processes' too; had they the last word, many
        // of them would lock every real client out.
        if (connections.size() >= kMaxConnections) {
          close_connection(
              connections.begin(),
              "idle longest of " + std::to_string(kMaxConnections) + " connections open");
        }
        connections.push_back({std::move(accepted), peer, ChannelReader()});
      }
    }
  }
}
