/*
 * Opens IPv4 TCP sockets for the tests, one bound to a port the kernel picks and one connected to
 * a given port; both are close-on-exec, so a program started later by exec does not inherit them.
 */
#include "tests/service/servers/loopback_sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

int BindFreeLoopbackPort(int* port) {
  *port = 0;
  const int bound = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (bound < 0) return -1;
  // Port 0 lets the kernel choose; getsockname then replaces the 0 in `address` with the chosen
  // port.
  sockaddr_in address = Loopback(0);
  socklen_t length = sizeof address;
  if (bind(bound, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(bound, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(bound);
    return -1;
  }
  *port = ntohs(address.sin_port);
  return bound;
}

int ConnectToLoopback(int port, const char* to) {
  const int connection = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connection < 0) return -1;
  sockaddr_in address = Loopback(port);
  // `to` must be a dotted IPv4 address: inet_pton does not resolve names, so "localhost" gives -1.
  if (inet_pton(AF_INET, to, &address.sin_addr) != 1 ||
      connect(connection, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(connection);
    return -1;
  }
  return connection;
}
