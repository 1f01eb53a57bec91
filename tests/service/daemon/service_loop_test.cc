// The channel end to end inside one process: a listener and its loop on a thread of the test,
// clients through ServiceConnection or raw sockets.
#include "service/daemon/service_loop.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "service/channel/channel_message.h"
#include "service/channel/service_connection.h"
#include "tests/service/daemon/daemon_test_support.h"
#include "tests/service/servers/child_process.h"

namespace {

using std::chrono::milliseconds;

constexpr GUID kJob = {0xA1B2C3D4, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};

class ServiceLoopTest : public DaemonTest {
 protected:
  void Start(milliseconds idle_timeout = milliseconds(60'000)) {
    ASSERT_EQ(PrivateDirectory::OpenState(&state_), S_OK);
    ASSERT_EQ(PrivateDirectory::OpenRuntime(&runtime_), S_OK);
    ASSERT_EQ(ServiceLog::ToFile(*state_, kServiceLogName, kServiceLogMaxBytes, &log_), S_OK);
    ASSERT_EQ(SocketListener::Listen(*runtime_, SocketName(), SocketListener::LiveSocket::kKeep,
                                     &listener_),
              S_OK);
    ASSERT_EQ(ServiceLoop::Create(
                  listener_.get(), &host_, log_.get(), idle_timeout,
                  [this] { return name_is_ours_.load(); }, &loop_),
              S_OK);
    running_ = true;
    thread_ = std::thread([this] {
      ending_ = loop_->Run();
      running_ = false;
    });
  }

  void TearDown() override {
    if (thread_.joinable()) {
      loop_->RequestStop();
      thread_.join();
    }
  }

  // A listener whose backlog is full of connections that the loop has not taken yet refuses
  // more for a moment (EAGAIN): many connections at once on a busy machine wait their turn.
  std::unique_ptr<ServiceConnection> Connect() {
    std::unique_ptr<ServiceConnection> connection;
    EXPECT_TRUE(WaitUntil(
        [&] { return SUCCEEDED(ServiceConnection::Connect(*runtime_, SocketName(), &connection)); },
        milliseconds(10'000)));
    return connection;
  }

  // A full backlog (a loaded machine, many connections made at once) is waited out: the
  // loop takes them as it comes round.
  UniqueFd RawConnection() {
    const std::string name = SocketName();
    UniqueFd socket_fd;
    HRESULT result;
    WaitUntil(
        [&] {
          result = ConnectToSocket(*runtime_, name, &socket_fd);
          return result != HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION);
        },
        milliseconds(10'000));
    EXPECT_EQ(result, S_OK);
    return socket_fd;
  }

  bool LogShows(const std::string& text) {
    return WaitUntil([&] { return LogText().find(text) != std::string::npos; },
                     milliseconds(10'000));
  }

  std::unique_ptr<PrivateDirectory> state_;
  std::unique_ptr<PrivateDirectory> runtime_;
  std::unique_ptr<ServiceLog> log_;
  std::unique_ptr<SocketListener> listener_;
  std::unique_ptr<ServiceLoop> loop_;
  RecordingHost host_;
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::atomic<bool> name_is_ours_{true};
  std::optional<ServiceLoop::Ending> ending_;  // read it once thread_ has been joined
};

// What a raw connection got before the service closed it; nullopt when it stayed open for
// ten seconds.
std::optional<std::string> ReceivedUntilClosed(int socket_fd) {
  std::string received;
  const auto deadline = std::chrono::steady_clock::now() + milliseconds(10'000);
  while (std::chrono::steady_clock::now() < deadline) {
    char chunk[256];
    const ssize_t got = recv(socket_fd, chunk, sizeof chunk, 0);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) return received;
    if (got > 0) {
      received.append(chunk, static_cast<std::size_t>(got));
    } else {
      std::this_thread::sleep_for(milliseconds(5));
    }
  }
  return std::nullopt;
}

bool SendAll(int socket_fd, const std::string& bytes) {
  return send(socket_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
         static_cast<ssize_t>(bytes.size());
}

TEST_F(ServiceLoopTest, AWakeUpReachesTheHostAndIsAnswered) {
  Start();
  auto connection = Connect();
  ASSERT_NE(connection, nullptr);
  EXPECT_EQ(connection->Wake(), S_OK);
  EXPECT_EQ(connection->Wake(), S_OK);
  EXPECT_EQ(host_.wakes(), 2);
}

TEST_F(ServiceLoopTest, CredentialsReachTheHostAndNoFile) {
  Start();
  const std::string url = "https://someone:S3cretPassw0rd@example.org/file.bin";
  auto connection = Connect();
  ASSERT_NE(connection, nullptr);
  ASSERT_EQ(connection->SendCredentials(kJob, 3, url), S_OK);
  const auto credentials = host_.credentials();
  ASSERT_EQ(credentials.size(), 1u);
  EXPECT_EQ(credentials[0].job, kJob);
  EXPECT_EQ(credentials[0].file_index, 3u);
  EXPECT_EQ(credentials[0].url, url);
  // Nor does a malformed message quote them in the log.
  UniqueFd raw = RawConnection();
  ASSERT_TRUE(SendAll(raw.get(), EncodeCredentials(kJob, 3, url + std::string(1, '\0'))));
  ASSERT_TRUE(LogShows("NUL in the URL"));
  loop_->RequestStop();
  thread_.join();
  for (const std::string& directory : {StateDirectory(), RuntimeDirectory()}) {
    for (const std::string& name : DirectoryEntries(directory)) {
      EXPECT_EQ(ReadFile(directory + "/" + name).find("S3cretPassw0rd"), std::string::npos) << name;
    }
  }
}

TEST_F(ServiceLoopTest, ACredentialsUrlThatCannotTravelIsNotSent) {
  Start();
  auto connection = Connect();
  ASSERT_NE(connection, nullptr);
  for (const std::string& url : {std::string(), std::string("http://u:p@h/\0", 14),
                                 std::string(kMaxRemoteUrlBytes + 1, 'u')}) {
    EXPECT_EQ(connection->SendCredentials(kJob, 0, url), E_INVALIDARG) << url.size();
  }
  EXPECT_EQ(connection->Wake(), S_OK);
  EXPECT_TRUE(host_.credentials().empty());
}

TEST_F(ServiceLoopTest, AMalformedMessageClosesItsConnectionOnly) {
  Start();
  auto bystander = Connect();
  ASSERT_NE(bystander, nullptr);
  ASSERT_EQ(bystander->Wake(), S_OK);
  const std::string wake = EncodeMessage(MessageKind::kWake);
  const auto header = [](std::uint8_t version, std::uint8_t kind, std::uint32_t length) {
    return std::string{static_cast<char>(version),
                       static_cast<char>(kind),
                       0,
                       0,
                       static_cast<char>(length >> 24),
                       static_cast<char>(length >> 16),
                       static_cast<char>(length >> 8),
                       static_cast<char>(length)};
  };
  const struct {
    const char* what;
    std::string bytes;
    bool end_here;  // the client then ends its side, leaving the message unfinished
    const char* logged;
  } cases[] = {
      {"bad version", header(7, 1, 0), false, "unsupported version 7"},
      {"unknown kind", header(1, 200, 0), false, "unknown message kind 200"},
      {"oversized", header(1, 2, 16 << 20), false, "payload of 16777216 bytes"},
      {"a reply sent to the service", EncodeMessage(MessageKind::kReceived), false,
       "a reply sent to the service"},
      {"garbage", std::string(64, '\xff'), false, "unsupported version 255"},
      {"truncated header", wake.substr(0, 5), true, "ended inside a message (5 bytes)"},
      {"truncated payload", EncodeCredentials(kJob, 0, "http://u:p@h/").substr(0, 30), true,
       "ended inside a message (30 bytes)"},
  };
  for (const auto& malformed : cases) {
    SCOPED_TRACE(malformed.what);
    UniqueFd raw = RawConnection();
    // A good message first: what came before the fault stands.
    ASSERT_TRUE(SendAll(raw.get(), wake + malformed.bytes));
    if (malformed.end_here) shutdown(raw.get(), SHUT_WR);
    const auto received = ReceivedUntilClosed(raw.get());
    ASSERT_TRUE(received.has_value()) << "the connection stayed open";
    EXPECT_EQ(*received, EncodeMessage(MessageKind::kReceived));
    EXPECT_TRUE(LogShows(malformed.logged));
    EXPECT_EQ(bystander->Wake(), S_OK);
  }
  EXPECT_EQ(host_.wakes(), 1 + 2 * static_cast<int>(std::size(cases)));
  EXPECT_TRUE(running_);
}

TEST_F(ServiceLoopTest, AClientThatReadsNoAnswersIsDropped) {
  Start();
  UniqueFd raw = RawConnection();
  const std::string wakes = [] {
    std::string many;
    for (int i = 0; i < 4096; ++i) many += EncodeMessage(MessageKind::kWake);
    return many;
  }();
  // Sends until the service has closed the connection.
  EXPECT_TRUE(WaitUntil(
      [&] {
        const ssize_t sent = send(raw.get(), wakes.data(), wakes.size(), MSG_NOSIGNAL);
        return sent < 0 && errno != EAGAIN;
      },
      milliseconds(20'000)));
  EXPECT_TRUE(LogShows("its answers are not read"));
  auto other = Connect();
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(other->Wake(), S_OK);
}

TEST_F(ServiceLoopTest, WorksWhereTheSocketPathIsTooLongForAnAddress) {
  std::string deep = root_.Join("run");
  while (deep.size() < 150) deep += "/" + std::string(40, 'r');
  ASSERT_TRUE(std::filesystem::create_directories(deep));
  setenv("XDG_RUNTIME_DIR", deep.c_str(), 1);
  Start();
  ASSERT_GT(runtime_->path().size() + 1 + SocketName().size(), 108u);
  EXPECT_TRUE(std::filesystem::is_socket(runtime_->path() + "/" + SocketName()));
  auto connection = Connect();
  ASSERT_NE(connection, nullptr);
  EXPECT_EQ(connection->Wake(), S_OK);
  EXPECT_EQ(host_.wakes(), 1);
}

TEST_F(ServiceLoopTest, EndsAfterTheIdleTimeWithoutWork) {
  const auto started = std::chrono::steady_clock::now();
  Start(milliseconds(300));
  thread_.join();
  EXPECT_EQ(ending_, ServiceLoop::Ending::kIdle);
  EXPECT_GE(std::chrono::steady_clock::now() - started, milliseconds(300));
}

TEST_F(ServiceLoopTest, StaysWhileTheHostHasWork) {
  host_.SetHasWork(true);
  Start(milliseconds(100));
  std::this_thread::sleep_for(milliseconds(700));
  EXPECT_TRUE(running_);
  host_.SetHasWork(false);
  thread_.join();
  EXPECT_EQ(ending_, ServiceLoop::Ending::kIdle);
}

TEST_F(ServiceLoopTest, AStopClosesEveryConnection) {
  Start();
  UniqueFd raw = RawConnection();
  ASSERT_TRUE(SendAll(raw.get(), EncodeMessage(MessageKind::kWake)));
  ASSERT_TRUE(WaitUntil([&] { return host_.wakes() == 1; }, milliseconds(10'000)));
  loop_->RequestStop();
  thread_.join();
  EXPECT_EQ(ending_, ServiceLoop::Ending::kStopped);
  const auto received = ReceivedUntilClosed(raw.get());
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(*received, EncodeMessage(MessageKind::kReceived));
}

TEST_F(ServiceLoopTest, TheSocketNameGoesWithItsListener) {
  Start();
  loop_->RequestStop();
  thread_.join();
  const std::string socket_path = runtime_->path() + "/" + SocketName();
  ASSERT_TRUE(std::filesystem::is_socket(socket_path));
  listener_.reset();
  EXPECT_FALSE(std::filesystem::exists(socket_path));
  std::unique_ptr<ServiceConnection> connection;
  EXPECT_EQ(ServiceConnection::Connect(*runtime_, SocketName(), &connection), RPC_E_DISCONNECTED);
}

TEST_F(ServiceLoopTest, ALiveSocketIsLeftAloneUnlessTheStoresServiceReplacesIt) {
  Start();
  std::unique_ptr<SocketListener> second;
  EXPECT_EQ(
      SocketListener::Listen(*runtime_, SocketName(), SocketListener::LiveSocket::kKeep, &second),
      HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS));
  auto connection = Connect();
  ASSERT_NE(connection, nullptr);
  EXPECT_EQ(connection->Wake(), S_OK);
  EXPECT_EQ(host_.wakes(), 1);

  // The service that holds the lock takes the name; the first listener, as it goes, leaves
  // the name that is no longer its socket's.
  ASSERT_EQ(SocketListener::Listen(*runtime_, SocketName(), SocketListener::LiveSocket::kReplace,
                                   &second),
            S_OK);
  loop_->RequestStop();
  thread_.join();
  listener_.reset();
  UniqueFd raw = RawConnection();
  ASSERT_TRUE(raw.valid());
  UniqueFd accepted;
  PeerCredentials peer;
  EXPECT_TRUE(
      WaitUntil([&] { return second->Accept(&accepted, &peer) == S_OK; }, milliseconds(10'000)));
  EXPECT_EQ(peer.pid, getpid());
}

TEST_F(ServiceLoopTest, WhateverElseHasTheNameIsReplacedAndNothingFollowed) {
  ASSERT_EQ(PrivateDirectory::OpenRuntime(&runtime_), S_OK);
  const std::string socket_path = runtime_->path() + "/" + SocketName();
  // What links lead to lies outside the directory and must survive.
  const std::string outside = root_.Join("outside");
  const std::string outside_file = outside + "/kept";
  const struct {
    const char* what;
    std::function<bool()> make;
  } cases[] = {
      {"a socket whose process has gone",
       [&] {
         // Bound, never removed.
         UniqueFd stale(socket(AF_UNIX, SOCK_STREAM, 0));
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         const std::string entry = runtime_->EntryPath(SocketName());
         std::memcpy(address.sun_path, entry.c_str(), entry.size() + 1);
         return bind(stale.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
       }},
      {"a file", [&] { return ReplaceFile(socket_path, "not a socket"); }},
      {"a link to a file", [&] { return symlink(outside_file.c_str(), socket_path.c_str()) == 0; }},
      {"a link to a folder", [&] { return symlink(outside.c_str(), socket_path.c_str()) == 0; }},
      {"a link to nothing",
       [&] { return symlink(root_.Join("nothing").c_str(), socket_path.c_str()) == 0; }},
      {"a folder with a file and a link in it",
       [&] {
         return mkdir(socket_path.c_str(), 0700) == 0 &&
                ReplaceFile(socket_path + "/inside", "x") &&
                symlink(outside.c_str(), (socket_path + "/link").c_str()) == 0;
       }},
  };
  for (const auto& occupant : cases) {
    SCOPED_TRACE(occupant.what);
    std::filesystem::remove_all(outside);
    ASSERT_TRUE(std::filesystem::create_directory(outside));
    ASSERT_TRUE(ReplaceFile(outside_file, "kept"));
    ASSERT_TRUE(occupant.make());
    std::unique_ptr<ServiceConnection> connection;
    EXPECT_EQ(ServiceConnection::Connect(*runtime_, SocketName(), &connection), RPC_E_DISCONNECTED);
    Start();
    connection = Connect();
    ASSERT_NE(connection, nullptr);
    EXPECT_EQ(connection->Wake(), S_OK);
    EXPECT_EQ(ReadFile(outside_file), "kept");
    loop_->RequestStop();
    thread_.join();
    loop_.reset();
    listener_.reset();
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(socket_path)));
  }
}

TEST_F(ServiceLoopTest, TheSocketIsTheUsersAloneWhateverTheUmask) {
  ASSERT_EQ(PrivateDirectory::OpenRuntime(&runtime_), S_OK);
  const std::string socket_path = runtime_->path() + "/" + SocketName();
  for (const mode_t mask : {0000, 0022, 0077}) {
    SCOPED_TRACE(mask);
    const mode_t before = umask(mask);
    std::unique_ptr<SocketListener> listener;
    const HRESULT listened = SocketListener::Listen(*runtime_, SocketName(),
                                                    SocketListener::LiveSocket::kKeep, &listener);
    umask(before);
    ASSERT_EQ(listened, S_OK);
    struct stat status {};
    ASSERT_EQ(lstat(socket_path.c_str(), &status), 0);
    EXPECT_TRUE(S_ISSOCK(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0600u);
  }
}

TEST_F(ServiceLoopTest, TheLongestIdleConnectionMakesRoomForANewOne) {
  Start();
  std::vector<UniqueFd> idle;
  for (std::size_t i = 0; i < ServiceLoop::kMaxConnections; ++i) idle.push_back(RawConnection());
  // The first speaks, after which the second has been idle longest.
  ASSERT_TRUE(SendAll(idle[0].get(), EncodeMessage(MessageKind::kWake)));
  const std::string answer = EncodeMessage(MessageKind::kReceived);
  std::string answered(answer.size(), '\0');
  ASSERT_TRUE(WaitUntil(
      [&] {
        return recv(idle[0].get(), answered.data(), answered.size(), 0) ==
               static_cast<ssize_t>(answer.size());
      },
      milliseconds(10'000)));
  auto client = Connect();
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->Wake(), S_OK);
  const auto received = ReceivedUntilClosed(idle[1].get());
  ASSERT_TRUE(received.has_value()) << "the longest idle connection stayed open";
  EXPECT_EQ(*received, "");
  EXPECT_TRUE(LogShows("idle longest of 256 connections open"));
  for (const std::size_t kept : {std::size_t{0}, ServiceLoop::kMaxConnections - 1}) {
    char byte;
    EXPECT_EQ(recv(idle[kept].get(), &byte, 1, MSG_DONTWAIT), -1) << kept;
    EXPECT_EQ(errno, EAGAIN) << kept;
  }
  EXPECT_EQ(client->Wake(), S_OK);
}

TEST_F(ServiceLoopTest, ALostNameStopsTheListenerAndIsAnsweredNoMore) {
  Start();
  auto connection = Connect();
  ASSERT_NE(connection, nullptr);
  ASSERT_EQ(connection->Wake(), S_OK);
  name_is_ours_ = false;
  EXPECT_EQ(connection->Wake(), RPC_E_DISCONNECTED);
  thread_.join();
  EXPECT_EQ(ending_, ServiceLoop::Ending::kNameLost);
  EXPECT_EQ(host_.wakes(), 1);
  EXPECT_FALSE(std::filesystem::exists(runtime_->path() + "/" + SocketName()));
  std::unique_ptr<ServiceConnection> late;
  EXPECT_EQ(ServiceConnection::Connect(*runtime_, SocketName(), &late), RPC_E_DISCONNECTED);
}

// Debian's Python speaks for the other user: it needs nothing of ours that the user could
// not run.
constexpr char kPeerScript[] = R"(
import os, socket, sys
mode, path, message = sys.argv[1], sys.argv[2], bytes.fromhex(sys.argv[3])
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
if mode == "listen":
    s.bind(path); s.listen(); print("listening", flush=True); sys.stdin.read(); sys.exit(0)
s.connect(path)
try:
    s.sendall(message); s.settimeout(10)
    print("answered" if s.recv(64) else "closed", flush=True)
except (BrokenPipeError, ConnectionResetError):
    print("closed", flush=True)
)";

std::vector<std::string> AsNobody(const std::string& mode, const std::string& path,
                                  const std::string& message) {
  std::string hex;
  for (unsigned char byte : message) {
    static const char digits[] = "0123456789abcdef";
    hex += digits[byte >> 4];
    hex += digits[byte & 15];
  }
  return {"setpriv",
          "--reuid=nobody",
          "--regid=nogroup",
          "--clear-groups",
          "/usr/bin/python3",
          "-c",
          kPeerScript,
          mode,
          path,
          hex.empty() ? "00" : hex};
}

TEST_F(ServiceLoopTest, RefusesAConnectionFromAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as nobody";
  Start();
  // For this test only, the other user may reach the socket: enter the directories and
  // write to the socket. The loop must refuse by the peer's uid alone.
  for (const std::string& directory : {root_.path(), root_.Join("run"), runtime_->path()}) {
    ASSERT_EQ(chmod(directory.c_str(), 0711), 0);
  }
  const std::string socket_path = runtime_->path() + "/" + SocketName();
  ASSERT_EQ(chmod(socket_path.c_str(), 0666), 0);
  auto peer = ChildProcess::Start(AsNobody("send", socket_path, EncodeMessage(MessageKind::kWake)));
  ASSERT_NE(peer, nullptr);
  std::string line;
  ASSERT_TRUE(peer->ReadLine(&line, milliseconds(20'000)));
  EXPECT_EQ(line, "closed");
  EXPECT_TRUE(LogShows("refused connection of uid 65534"));
  EXPECT_EQ(host_.wakes(), 0);
  auto own = Connect();
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->Wake(), S_OK);
}

using ServiceConnectionTest = ServiceLoopTest;

TEST_F(ServiceConnectionTest, RefusesASocketOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to listen as nobody";
  ASSERT_EQ(PrivateDirectory::OpenRuntime(&runtime_), S_OK);
  // The other user's socket is planted while the directory is open, then the directory is
  // made private again, as a client would find it.
  for (const std::string& directory : {root_.path(), root_.Join("run")}) {
    ASSERT_EQ(chmod(directory.c_str(), 0711), 0);
  }
  ASSERT_EQ(chmod(runtime_->path().c_str(), 0777), 0);
  const std::string socket_path = runtime_->path() + "/" + SocketName();
  auto impostor = ChildProcess::Start(AsNobody("listen", socket_path, ""));
  ASSERT_NE(impostor, nullptr);
  std::string line;
  ASSERT_TRUE(impostor->ReadLine(&line, milliseconds(20'000)));
  ASSERT_EQ(line, "listening");
  ASSERT_EQ(chmod(runtime_->path().c_str(), 0700), 0);
  ASSERT_EQ(PrivateDirectory::OpenRuntime(&runtime_), S_OK);
  std::unique_ptr<ServiceConnection> connection;
  EXPECT_EQ(ServiceConnection::Connect(*runtime_, SocketName(), &connection), E_ACCESSDENIED);
  EXPECT_EQ(connection, nullptr);
}

}  // namespace
