#include "service/daemon/supervisor.h"

#include <fcntl.h>
#include <systemd/sd-daemon.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

bool TakeHandedSocket(UniqueFd* socket, std::string* error) {
  socket->Reset();
  error->clear();
  // Unsets the variables whatever they say: a program the service runs is handed nothing.
  const int handed = sd_listen_fds(1);
  if (handed < 0) {
    *error = std::string("the sockets handed over cannot be taken: ") + std::strerror(-handed);
    return false;
  }
  if (handed == 0) return true;
  if (handed > 1) {
    *error = std::to_string(handed) + " sockets were handed over, not one";
    return false;
  }
  const int fd = SD_LISTEN_FDS_START;
  if (sd_is_socket_unix(fd, SOCK_STREAM, 1, nullptr, 0) <= 0) {
    *error = "the socket handed over is no listening Unix stream socket";
    return false;
  }
  // The loop must never block in accept: a client may give up between poll and accept.
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    *error = std::string("the socket handed over cannot be used: ") + std::strerror(errno);
    return false;
  }
  socket->Reset(fd);
  return true;
}

bool Supervised() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  return socket != nullptr && socket[0] != '\0';
}

void TellSupervisor(std::string_view state) {
  // A supervisor that cannot be told is no reason to stop serving.
  sd_notify(0, std::string(state).c_str());
}
