#include "service/channel/unix_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <system_error>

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

// Makes room for a new socket called `name`: whatever has the name is removed, unless it is
// a socket that a process listens on and `live` keeps it.
HRESULT ClearName(const PrivateDirectory& directory, const std::string& name,
                  SocketListener::LiveSocket live) {
  struct stat status {};
  if (fstatat(directory.fd(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? S_OK : HresultFromErrno(errno);
  }
  if (S_ISDIR(status.st_mode)) {
    // The directory is private to the user, so nobody else can swap what is inside it while
    // it goes; links inside are removed, not followed.
    std::error_code error;
    std::filesystem::remove_all(directory.EntryPath(name), error);
    return error ? HresultFromErrno(error.value()) : S_OK;
  }
  if (S_ISSOCK(status.st_mode) && live == SocketListener::LiveSocket::kKeep) {
    // This probe keeps any other listener that took the name from losing it.
    UniqueFd probe;
    if (HRESULT result = NewSocket(&probe); FAILED(result)) return result;
    const HRESULT connected = ConnectTo(probe.get(), directory.EntryPath(name));
    if (connected != RPC_E_DISCONNECTED) return HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
  }
  if (unlinkat(directory.fd(), name.c_str(), 0) != 0 && errno != ENOENT) {
    return HresultFromErrno(errno);
  }
  return S_OK;
}

// Gives the socket just bound as `name` the mode of the user's other private files: bind
// takes the umask's, and no flag or fchmod of the socket before bind changes that. Done
// before listen, so that no client connects while it is wider. *status is the socket as
// checked.
HRESULT MakeOwnersOnly(const PrivateDirectory& directory, const std::string& name,
                       struct stat* status) {
  if (fchmodat(directory.fd(), name.c_str(), 0600, 0) != 0 ||
      fstatat(directory.fd(), name.c_str(), status, AT_SYMLINK_NOFOLLOW) != 0) {
    return HresultFromErrno(errno);
  }
  if (!S_ISSOCK(status->st_mode) || status->st_uid != geteuid() ||
      (status->st_mode & 07777) != 0600) {
    return E_ACCESSDENIED;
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
                               LiveSocket live, std::unique_ptr<SocketListener>* listener) {
  listener->reset();
  if (HRESULT result = ClearName(directory, name, live); FAILED(result)) return result;
  UniqueFd socket_fd;
  if (HRESULT result = NewSocket(&socket_fd); FAILED(result)) return result;
  sockaddr_un address;
  if (!MakeAddress(directory.EntryPath(name), &address)) {
    return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
  }
  if (bind(socket_fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return errno == EADDRINUSE ? HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS) : HresultFromErrno(errno);
  }
  // Its device and inode are remembered, so that the listener removes this socket's name and
  // no later one's.
  struct stat status {};
  HRESULT made = MakeOwnersOnly(directory, name, &status);
  UniqueFd own_directory(fcntl(directory.fd(), F_DUPFD_CLOEXEC, 0));
  if (SUCCEEDED(made) && (!own_directory.valid() || listen(socket_fd.get(), kBacklog) != 0)) {
    made = HresultFromErrno(errno);
  }
  if (FAILED(made)) {
    unlinkat(directory.fd(), name.c_str(), 0);
    return made;
  }
  listener->reset(new SocketListener(std::move(socket_fd), std::move(own_directory), name,
                                     status.st_dev, status.st_ino));
  return S_OK;
}

std::unique_ptr<SocketListener> SocketListener::Adopt(UniqueFd socket) {
  return std::unique_ptr<SocketListener>(
      new SocketListener(std::move(socket), UniqueFd(), {}, 0, 0));
}

SocketListener::~SocketListener() { StopListening(); }

void SocketListener::StopListening() {
  if (!socket_.valid()) return;
  struct stat status {};
  if (inode_ != 0 && fstatat(directory_.get(), name_.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
      status.st_dev == device_ && status.st_ino == inode_) {
    unlinkat(directory_.get(), name_.c_str(), 0);
  }
  socket_.Reset();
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
                        UniqueFd* connection, PeerCredentials* listener) {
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
  if (listener != nullptr) *listener = peer;
  return S_OK;
}

bool IsBoundTo(int socket_fd, const PrivateDirectory& directory, const std::string& name) {
  sockaddr_un address{};
  socklen_t length = sizeof address;
  if (getsockname(socket_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      address.sun_family != AF_UNIX || length <= offsetof(sockaddr_un, sun_path) ||
      address.sun_path[0] == '\0') {
    return false;
  }
  const std::string path(address.sun_path,
                         strnlen(address.sun_path, length - offsetof(sockaddr_un, sun_path)));
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos || path.substr(slash + 1) != name) return false;
  struct stat bound_in {};
  struct stat ours {};
  return stat(slash == 0 ? "/" : path.substr(0, slash).c_str(), &bound_in) == 0 &&
         fstat(directory.fd(), &ours) == 0 && bound_in.st_dev == ours.st_dev &&
         bound_in.st_ino == ours.st_ino;
}
