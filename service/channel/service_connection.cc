/*
 * Sends one message at a time over a connected socket and blocks until the peer confirms it or the
 * deadline passes. The public calls differ in the message they build; Exchange sends it and reads
 * the answer for them all. A failure in Exchange closes the socket, so a late answer cannot be
 * taken for the next message's, and a new connection must then come from Connect.
 */
#include "service/channel/service_connection.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>

#include "service/channel/channel_message.h"
#include "service/channel/unix_socket.h"
#include "service/text/secret_text.h"

namespace {

using Clock = std::chrono::steady_clock;

// Waits for `events` on `socket` until `deadline`; false when it passed first or the wait
// failed.
bool WaitFor(int socket, short events, Clock::time_point deadline) {
  for (;;) {
    // Worked out anew each round, so that a signal does not lengthen the wait. Rounded up: 0.3 ms
    // left polls for 1 ms, where rounding down would give up early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{socket, events, 0};
    const int result = poll(&ready, 1, static_cast<int>(left.count()));
    // An error or hang-up also counts as ready; the send or recv that follows then meets it.
    if (result > 0) return true;
    if (result < 0 && errno != EINTR) return false;
  }
}

}  // namespace

HRESULT ServiceConnection::Connect(const PrivateDirectory& runtime, const std::string& name,
                                   std::unique_ptr<ServiceConnection>* connection) {
  connection->reset();
  UniqueFd socket_fd;
  PeerCredentials listener;
  if (HRESULT result = ConnectToSocket(runtime, name, &socket_fd, &listener); FAILED(result)) {
    return result;
  }
  connection->reset(new ServiceConnection(std::move(socket_fd), listener.pid));
  return S_OK;
}

HRESULT ServiceConnection::Wake(std::chrono::milliseconds timeout) {
  return Exchange(EncodeMessage(MessageKind::kWake), timeout);
}

HRESULT ServiceConnection::SendCredentials(const GUID& job, std::uint32_t file_index,
                                           std::string_view url,
                                           std::chrono::milliseconds timeout) {
  if (!CanCarryCredentials(url)) return E_INVALIDARG;
  std::string message = EncodeCredentials(job, file_index, url);
  const HRESULT result = Exchange(message, timeout);
  // The encoded copy holds the login, so it is wiped whether or not the exchange succeeded.
  WipeString(&message);
  return result;
}

HRESULT ServiceConnection::SendProxyLogin(const GUID& job, std::string_view variable,
                                          std::string_view value,
                                          std::chrono::milliseconds timeout) {
  if (!CanCarryProxyLogin(variable, value)) return E_INVALIDARG;
  std::string message = EncodeProxyLogin(job, variable, value);
  const HRESULT result = Exchange(message, timeout);
  WipeString(&message);
  return result;
}

HRESULT ServiceConnection::Exchange(const std::string& message, std::chrono::milliseconds timeout) {
  if (!socket_.valid()) return RPC_E_DISCONNECTED;
  // One deadline for both halves: of 2000 ms, a send that takes 1500 leaves 500 for the answer.
  const auto deadline = Clock::now() + timeout;
  const auto fail = [this] {
    socket_.Reset();
    return RPC_E_DISCONNECTED;
  };
  for (std::size_t sent = 0; sent < message.size();) {
    if (!WaitFor(socket_.get(), POLLOUT, deadline)) return fail();
    // The socket may take only part: if 60 of 100 bytes go, the next round sends from offset 60.
    // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that could end the
    // process.
    const ssize_t result =
        send(socket_.get(), message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
    if (result < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (result <= 0) return fail();
    sent += static_cast<std::size_t>(result);
  }
  ChannelReader reader;
  for (;;) {
    ChannelMessage answer;
    std::string fault;
    const ChannelReader::Status status = reader.Next(&answer, &fault);
    if (status == ChannelReader::Status::kMessage) {
      return answer.kind == MessageKind::kReceived ? S_OK : fail();
    }
    if (status == ChannelReader::Status::kMalformed) return fail();
    if (!WaitFor(socket_.get(), POLLIN, deadline)) return fail();
    char chunk[64];
    const ssize_t got = recv(socket_.get(), chunk, sizeof chunk, 0);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // Zero means that the peer closed before a whole answer came.
    if (got <= 0) return fail();
    reader.Append(std::string_view(chunk, static_cast<std::size_t>(got)));
  }
}
