#include "service/daemon/unix_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "service/text/system_errors.h"

namespace {

// Connections that may wait to be accepted. Clients come one at a time in practice; twenty
// starting together must all get in.
constexpr int kBacklog = 128;

bool MakeAddress(const std::string& path, sockaddr_un* address) {
  *address = sockaddr_un{};
  address->sun_family = AF_UNIX;
  if (path.size() >= sizeof address->sun_path) return false;
  std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

HRESULT NewSocket(UniqueFd* socket_fd) {
  socket_fd->Reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  return socket_fd->valid() ? S_OK : HresultFromErrno(errno);
}

// Connects `socket_fd` to the socket at `path` (an entry path of its directory).
HRESULT ConnectTo(int socket_fd, const std::string& path) {
  sockaddr_un address;
  if (!MakeAddress(path, &address)) return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
  // A Unix socket connects at once or not at all, blocking or not: there is no connection
  // in progress to wait for.
  if (connect(socket_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    return S_OK;
  }
  switch (errno) {
    case ENOENT:
    case ECONNREFUSED:
      return RPC_E_DISCONNECTED;
    case EAGAIN:
      return HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION);
    default:
      return HresultFromErrno(errno);
  }
}

// Makes room for a new socket called `name`: a socket of that name whose listener has gone
// is removed; a live one, or an entry of another kind, is left alone.
HRESULT ClearStaleSocket(const PrivateDirectory& directory, const std::string& name) {
  struct stat status {};
  if (fstatat(directory.fd(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? S_OK : HresultFromErrno(errno);
  }
  if (!S_ISSOCK(status.st_mode)) return HRESULT_FROM_WIN32(ERROR_FILE_EXISTS);
  // The instance lock makes one service per state directory, and each store's socket has a
  // name of its own; this probe keeps any other listener that took the name from losing it.
  UniqueFd probe;
  if (HRESULT result = NewSocket(&probe); FAILED(result)) return result;
  const HRESULT connected = ConnectTo(probe.get(), directory.EntryPath(name));
  if (connected != RPC_E_DISCONNECTED) return HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
  if (unlinkat(directory.fd(), name.c_str(), 0) != 0 && errno != ENOENT) {
    return HresultFromErrno(errno);
  }
  return S_OK;
}

}  // namespace

HRESULT GetPeerCredentials(int socket_fd, PeerCredentials* peer) {
  *peer = PeerCredentials{};
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
    return HresultFromErrno(errno);
  }
  peer->pid = credentials.pid;
  peer->uid = credentials.uid;
  return S_OK;
}

HRESULT SocketListener::Listen(const PrivateDirectory& directory, const std::string& name,
                               std::unique_ptr<SocketListener>* listener) {
  listener->reset();
  if (HRESULT result = ClearStaleSocket(directory, name); FAILED(result)) return result;
  UniqueFd socket_fd;
  if (HRESULT result = NewSocket(&socket_fd); FAILED(result)) return result;
  sockaddr_un address;
  if (!MakeAddress(directory.EntryPath(name), &address)) {
    return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
  }
  if (bind(socket_fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return errno == EADDRINUSE ? HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS) : HresultFromErrno(errno);
  }
  // Remembered so that the destructor removes this socket's name and no later one's.
  struct stat status {};
  if (fstatat(directory.fd(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return HresultFromErrno(errno);
  }
  UniqueFd own_directory(fcntl(directory.fd(), F_DUPFD_CLOEXEC, 0));
  if (!own_directory.valid() || listen(socket_fd.get(), kBacklog) != 0) {
    const HRESULT failure = HresultFromErrno(errno);
    unlinkat(directory.fd(), name.c_str(), 0);
    return failure;
  }
  listener->reset(new SocketListener(std::move(socket_fd), std::move(own_directory), name,
                                     status.st_dev, status.st_ino));
  return S_OK;
}

SocketListener::~SocketListener() {
  struct stat status {};
  if (fstatat(directory_.get(), name_.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
      status.st_dev == device_ && status.st_ino == inode_) {
    unlinkat(directory_.get(), name_.c_str(), 0);
  }
}

HRESULT SocketListener::Accept(UniqueFd* connection, PeerCredentials* peer) {
  connection->Reset();
  *peer = PeerCredentials{};
  UniqueFd accepted;
  do {
    accepted.Reset(accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  } while (!accepted.valid() && errno == EINTR);
  if (!accepted.valid()) {
    // A client that gave up before being accepted is no failure of ours.
    if (errno == EAGAIN || errno == ECONNABORTED) return S_FALSE;
    return HresultFromErrno(errno);
  }
  if (HRESULT result = GetPeerCredentials(accepted.get(), peer); FAILED(result)) return result;
  if (peer->uid != geteuid()) return E_ACCESSDENIED;
  *connection = std::move(accepted);
  return S_OK;
}

HRESULT ConnectToSocket(const PrivateDirectory& directory, const std::string& name,
                        UniqueFd* connection) {
  connection->Reset();
  UniqueFd socket_fd;
  if (HRESULT result = NewSocket(&socket_fd); FAILED(result)) return result;
  if (HRESULT result = ConnectTo(socket_fd.get(), directory.EntryPath(name)); FAILED(result)) {
    return result;
  }
  // The directory is ours and private, but what listens in it must be too before anything,
  // credentials least of all, goes out.
  PeerCredentials peer;
  if (HRESULT result = GetPeerCredentials(socket_fd.get(), &peer); FAILED(result)) {
    return result;
  }
  if (peer.uid != geteuid()) return E_ACCESSDENIED;
  *connection = std::move(socket_fd);
  return S_OK;
}
