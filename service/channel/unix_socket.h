// The Unix stream sockets of the service's channel: a listener in a PrivateDirectory and the
// connections to it, between processes of one user only. Never anything but AF_UNIX; every
// descriptor is close-on-exec.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "platform/com/hresult.h"
#include "service/channel/private_directory.h"
#include "service/channel/unique_fd.h"

// Who is at the other end of a connected socket, as the kernel saw it when the connection
// (client side) or the listener (service side) was made.
struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
};

HRESULT GetPeerCredentials(int socket, PeerCredentials* peer);

class SocketListener {
 public:
  // What Listen does with a socket of its name that a process listens on.
  enum class LiveSocket {
    kKeep,
    // For the store's one service, which holds its lock: whoever else listens on the name
    // is no service of its store (one of a store whose folder has moved, say).
    kReplace,
  };

  // Binds `name` in `directory`, mode 0600 whatever the umask, and listens. Whatever else
  // has the name is removed first, never followed: a file, a symbolic link, a folder and
  // all it holds, a socket that nobody listens on any more. A socket that a process listens
  // on is replaced when `live` says so; else HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS) and
  // it is left alone. E_ACCESSDENIED when the bound socket cannot be made this user's
  // alone.
  static HRESULT Listen(const PrivateDirectory& directory, const std::string& name, LiveSocket live,
                        std::unique_ptr<SocketListener>* listener);

  // Serves on `socket`, a listening socket that another made and handed over (a
  // supervisor's): its name stays where it is when this listener stops, for the supervisor
  // listens on it again.
  static std::unique_ptr<SocketListener> Adopt(UniqueFd socket);

  // StopListening.
  ~SocketListener();
  SocketListener(const SocketListener&) = delete;
  SocketListener& operator=(const SocketListener&) = delete;

  // Removes the socket's name, unless it has been replaced by another socket since or the
  // socket was handed over (Adopt), and closes the socket: clients that have not been accepted yet
  // see the connection close, and new ones find nobody listening. Once only; later calls do
  // nothing.
  void StopListening();

  // Non-blocking; readable when a connection waits. -1 once it has stopped listening.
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
  ino_t inode_;  // 0 for a socket handed over, whose name is not ours to remove
};

// True when the listening `socket` is bound to the entry `name` of `directory`, as the
// directory's device and inode and the entry's name tell, whatever path was used to bind it.
bool IsBoundTo(int socket, const PrivateDirectory& directory, const std::string& name);

// Connects to the socket `name` in `directory`; *connection is non-blocking. Checks that the
// listener runs as this process's user: a socket of another user gets E_ACCESSDENIED, so
// nothing is ever sent to it. RPC_E_DISCONNECTED when nobody listens there (no socket, or
// one left by a process that has gone); HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION) when
// the listener has more connections waiting than it takes. *listener, when given, is who
// listens (on success).
HRESULT ConnectToSocket(const PrivateDirectory& directory, const std::string& name,
                        UniqueFd* connection, PeerCredentials* listener = nullptr);
