// The Unix stream sockets of the service's channel: a listener in a PrivateDirectory and the
// connections to it, between processes of one user only. Never anything but AF_UNIX; every
// descriptor is close-on-exec.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "platform/com/hresult.h"
#include "service/daemon/private_directory.h"
#include "service/daemon/unique_fd.h"

// Who is at the other end of a connected socket, as the kernel saw it when the connection
// (client side) or the listener (service side) was made.
struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
};

HRESULT GetPeerCredentials(int socket, PeerCredentials* peer);

class SocketListener {
 public:
  // Binds `name` in `directory` and listens. A socket of that name that nobody listens on
  // any more is replaced; HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS) when a listener answers
  // there, HRESULT_FROM_WIN32(ERROR_FILE_EXISTS) when the name is taken by something else.
  static HRESULT Listen(const PrivateDirectory& directory, const std::string& name,
                        std::unique_ptr<SocketListener>* listener);

  // Removes the socket's name, unless it has been replaced by another socket since, and
  // closes the socket: clients that have not been accepted yet see the connection close.
  ~SocketListener();
  SocketListener(const SocketListener&) = delete;
  SocketListener& operator=(const SocketListener&) = delete;

  // Non-blocking; readable when a connection waits.
  int fd() const { return socket_.get(); }

  // Takes one waiting connection. S_OK with a non-blocking *connection whose peer runs as
  // this process's user; S_FALSE when none waits; E_ACCESSDENIED when the peer was another
  // user's (its connection is closed, *peer says who it was); other failures of accept.
  HRESULT Accept(UniqueFd* connection, PeerCredentials* peer);

 private:
  SocketListener(UniqueFd socket, UniqueFd directory, std::string name, dev_t device, ino_t inode)
      : socket_(std::move(socket)),
        directory_(std::move(directory)),
        name_(std::move(name)),
        device_(device),
        inode_(inode) {}

  UniqueFd socket_;
  UniqueFd directory_;  // our own descriptor of the directory, for the removal
  std::string name_;
  dev_t device_;
  ino_t inode_;
};

// Connects to the socket `name` in `directory`; *connection is non-blocking. Checks that the
// listener runs as this process's user: a socket of another user gets E_ACCESSDENIED, so
// nothing is ever sent to it. RPC_E_DISCONNECTED when nobody listens there (no socket, or
// one left by a process that has gone); HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION) when
// the listener has more connections waiting than it takes.
HRESULT ConnectToSocket(const PrivateDirectory& directory, const std::string& name,
                        UniqueFd* connection);
