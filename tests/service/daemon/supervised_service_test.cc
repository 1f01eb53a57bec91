// The service executable under a supervisor, played by the test as a service manager would:
// the listening socket handed over (LISTEN_FDS, LISTEN_PID), readiness and ending told on a
// datagram socket (NOTIFY_SOCKET), the journal's stream on standard error (JOURNAL_STREAM),
// a service that a client started and one that the supervisor started meeting; and how the
// service is stopped from outside or ends once its executable has gone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "service/channel/instance_lock.h"
#include "service/channel/private_directory.h"
#include "service/channel/service_launcher.h"
#include "service/channel/unix_socket.h"
#include "tests/service/daemon/daemon_test_support.h"
#include "tests/service/servers/child_process.h"

extern char** environ;

namespace {

using std::chrono::milliseconds;

constexpr milliseconds kPatient(20'000);

// A program started as a supervisor starts its service: `socket` (when valid) as
// descriptor 3 with LISTEN_FDS=1 (unless `variables` count otherwise) and LISTEN_PID its own
// pid (a shell sets it, then executes the program in its place), `variables` added to the
// test's environment, standard error to `error_file`.
class SupervisedChild {
 public:
  SupervisedChild(const std::string& program, int socket, const std::vector<std::string>& variables,
                  const std::string& error_file = "/dev/null",
                  const std::vector<std::string>& arguments = {"--foreground"}) {
    std::vector<std::string> argv = {
        "/bin/sh", "-c", socket >= 0 ? "LISTEN_PID=$$ exec \"$0\" \"$@\"" : "exec \"$0\" \"$@\"",
        program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<std::string> environment;
    for (char** variable = environ; *variable != nullptr; ++variable)
      environment.push_back(*variable);
    environment.insert(environment.end(), variables.begin(), variables.end());
    const bool counted = std::any_of(variables.begin(), variables.end(), [](const std::string& v) {
      return v.rfind("LISTEN_FDS=", 0) == 0;
    });
    if (socket >= 0 && !counted) environment.push_back("LISTEN_FDS=1");
    std::vector<char*> argv_pointers;
    for (std::string& argument : argv) argv_pointers.push_back(argument.data());
    argv_pointers.push_back(nullptr);
    std::vector<char*> environment_pointers;
    for (std::string& variable : environment) environment_pointers.push_back(variable.data());
    environment_pointers.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, error_file.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // From a descriptor above 3, so that the copy loses close-on-exec.
    const int high = socket >= 0 ? fcntl(socket, F_DUPFD_CLOEXEC, 10) : -1;
    if (high >= 0) posix_spawn_file_actions_adddup2(&actions, high, 3);
    if (posix_spawnp(&pid_, argv_pointers[0], &actions, nullptr, argv_pointers.data(),
                     environment_pointers.data()) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    if (high >= 0) close(high);
  }

  ~SupervisedChild() {
    if (pid_ <= 0 || reaped_) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }

  pid_t pid() const { return pid_; }

  // The exit status once it has ended within `timeout`; -1 when killed, -2 while it runs.
  int Wait(milliseconds timeout) {
    if (pid_ <= 0) return -1;
    if (!reaped_) {
      if (!WaitUntil([this] { return waitpid(pid_, &status_, WNOHANG) == pid_; }, timeout)) {
        return -2;
      }
      reaped_ = true;
    }
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

// The datagram socket a supervisor hears its service on.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    bound_ = path.size() < sizeof address.sun_path &&
             bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~NotifySocket() { close(fd_); }

  bool bound() const { return bound_; }
  std::string variable() const { return "NOTIFY_SOCKET=" + path_; }

  // The next message, or empty when none came within `timeout`.
  std::string Next(milliseconds timeout) {
    pollfd polled{fd_, POLLIN, 0};
    if (poll(&polled, 1, static_cast<int>(timeout.count())) != 1) return {};
    char message[4096];
    const ssize_t got = recv(fd_, message, sizeof message, 0);
    return got > 0 ? std::string(message, static_cast<std::size_t>(got)) : std::string();
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

class SupervisedServiceTest : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    ASSERT_EQ(mkdir(RuntimeDirectory().c_str(), 0700), 0);
    ASSERT_EQ(PrivateDirectory::OpenRuntime(&runtime_), S_OK);
  }

  // Listens on the store's socket as the supervisor does: bound by its path.
  void ListenAsSupervisor() { supervisor_socket_ = ListenAt(SocketPath()); }

  static UniqueFd ListenAt(const std::string& path) {
    UniqueFd listening(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    EXPECT_LT(path.size(), sizeof address.sun_path);
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(bind(listening.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(chmod(path.c_str(), 0600), 0);
    EXPECT_EQ(listen(listening.get(), 16), 0);
    return listening;
  }

  ino_t SocketInode() const {
    struct stat status {};
    return lstat(SocketPath().c_str(), &status) == 0 && S_ISSOCK(status.st_mode) ? status.st_ino
                                                                                 : 0;
  }

  std::unique_ptr<PrivateDirectory> runtime_;
  UniqueFd supervisor_socket_;
};

TEST_F(SupervisedServiceTest, ServesOnTheSocketHandedOverAndLeavesItToTheSupervisor) {
  ListenAsSupervisor();
  const ino_t handed = SocketInode();
  ASSERT_NE(handed, 0u);
  NotifySocket notify(root_.Join("notify"));
  ASSERT_TRUE(notify.bound());
  const std::string error_file = root_.Join("stderr");
  SupervisedChild service(QUILLORY_SERVICE_EXECUTABLE, supervisor_socket_.get(),
                          {notify.variable()}, error_file);
  EXPECT_EQ(notify.Next(kPatient), "READY=1");
  // Ready means serving: a client is answered at once.
  EXPECT_TRUE(ServiceAnswers());
  EXPECT_NE(ReadFile(error_file).find("(handed over)"), std::string::npos) << ReadFile(error_file);
  ASSERT_EQ(kill(service.pid(), SIGTERM), 0);
  EXPECT_EQ(notify.Next(kPatient), "STOPPING=1");
  EXPECT_EQ(service.Wait(kPatient), 0);
  // The name and the socket are the supervisor's still: the next client waits there for the
  // service it starts.
  EXPECT_EQ(SocketInode(), handed);
  UniqueFd connection;
  EXPECT_EQ(ConnectToSocket(*runtime_, SocketName(), &connection), S_OK);
}

TEST_F(SupervisedServiceTest, RefusesWhatItCannotServeOnWithExitStatusTwo) {
  const UniqueFd elsewhere = ListenAt(RuntimeDirectory() + "/other.socket");
  const int datagram = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const struct {
    const char* what;
    int socket;
    std::vector<std::string> variables;
    const char* error;
  } cases[] = {
      {"two sockets", elsewhere.get(), {"LISTEN_FDS=2"}, "2 sockets were handed over, not one"},
      {"no stream socket", datagram, {}, "no listening Unix stream socket"},
      {"another store's socket", elsewhere.get(), {}, "is not the socket of the store in"},
  };
  const std::string error_file = root_.Join("stderr");
  for (const auto& handed : cases) {
    SCOPED_TRACE(handed.what);
    SupervisedChild service(QUILLORY_SERVICE_EXECUTABLE, handed.socket, handed.variables,
                            error_file);
    EXPECT_EQ(service.Wait(kPatient), 2);
    EXPECT_NE(ReadFile(error_file).find(handed.error), std::string::npos) << ReadFile(error_file);
  }
  close(datagram);
  // The socket of another store is left to it.
  UniqueFd connection;
  EXPECT_EQ(ConnectToSocket(*runtime_, "other.socket", &connection), S_OK);
}

TEST_F(SupervisedServiceTest, AServiceAClientStartsLeavesTheSupervisorsSocketAlone) {
  ListenAsSupervisor();
  const ino_t supervisors = SocketInode();
  // On a busy machine the supervisor's service may take the lock and still answer only after
  // the client-started one has stopped waiting for it: played by stopping it for a while.
  const std::string lock_file = StateDirectory() + "/" + kInstanceLockName;
  for (const milliseconds held_up : {milliseconds(0), milliseconds(1500)}) {
    SCOPED_TRACE("held up for " + std::to_string(held_up.count()) + " ms");
    std::filesystem::remove(StateDirectory() + "/service.log");
    // The supervisor starts its service, handing the socket over, when a client connects.
    std::unique_ptr<SupervisedChild> activated;
    std::thread supervisor([&] {
      pollfd polled{supervisor_socket_.get(), POLLIN, 0};
      if (poll(&polled, 1, static_cast<int>(kPatient.count())) != 1) return;
      activated = std::make_unique<SupervisedChild>(
          QUILLORY_SERVICE_EXECUTABLE, supervisor_socket_.get(), std::vector<std::string>{});
      if (held_up == milliseconds(0)) return;
      // Looked at without a pause, so that it is stopped before it gets to answer.
      const std::string holder = std::to_string(activated->pid()) + "\n";
      const auto deadline = std::chrono::steady_clock::now() + kPatient;
      while (ReadFile(lock_file) != holder && std::chrono::steady_clock::now() < deadline) {
      }
      kill(activated->pid(), SIGSTOP);
      std::this_thread::sleep_for(held_up);
      kill(activated->pid(), SIGCONT);
    });
    // Started as a client starts it: it finds the name taken by a listener it did not make.
    ServiceChild client_started;
    const int status = client_started.Wait(kPatient);
    supervisor.join();
    EXPECT_EQ(status, 0);
    ASSERT_NE(activated, nullptr) << "the client-started service never connected";
    EXPECT_EQ(SocketInode(), supervisors);
    EXPECT_TRUE(ServiceAnswers());
    EXPECT_NE(LogText().find("that listens on " + SocketPath() + " serves the store"),
              std::string::npos)
        << LogText();
    ASSERT_EQ(kill(activated->pid(), SIGTERM), 0);
    EXPECT_EQ(activated->Wait(kPatient), 0);
    EXPECT_EQ(SocketInode(), supervisors);
  }
}

TEST_F(SupervisedServiceTest, TheSupervisorsServiceTakesOverFromOneAClientStarted) {
  ServiceChild client_started;
  ASSERT_TRUE(WaitUntil(ServiceAnswers, kPatient)) << LogText();
  // The supervisor's socket takes the name, as a socket unit started now does.
  ASSERT_EQ(unlink(SocketPath().c_str()), 0);
  ListenAsSupervisor();
  const ino_t supervisors = SocketInode();
  NotifySocket notify(root_.Join("notify"));
  ASSERT_TRUE(notify.bound());
  const std::string error_file = root_.Join("stderr");
  SupervisedChild activated(QUILLORY_SERVICE_EXECUTABLE, supervisor_socket_.get(),
                            {notify.variable()}, error_file);
  EXPECT_EQ(client_started.Wait(kPatient), 0);
  EXPECT_NE(LogText().find("ending: asked to stop"), std::string::npos) << LogText();
  EXPECT_EQ(notify.Next(kPatient), "READY=1");
  EXPECT_TRUE(ServiceAnswers());
  EXPECT_EQ(SocketInode(), supervisors);
  EXPECT_NE(ReadFile(error_file)
                .find("took over from the service " + std::to_string(client_started.pid())),
            std::string::npos)
      << ReadFile(error_file);
  ASSERT_EQ(kill(activated.pid(), SIGTERM), 0);
  EXPECT_EQ(activated.Wait(kPatient), 0);
}

TEST_F(SupervisedServiceTest, UnderTheJournalLinesCarryTheirPriorityAndNoTimeOfTheirOwn) {
  const std::string error_file = root_.Join("stderr");
  const std::string other_file = root_.Join("other");
  ASSERT_TRUE(ReplaceFile(error_file, ""));
  ASSERT_TRUE(ReplaceFile(other_file, ""));
  const auto stream_of = [](const std::string& path) {
    struct stat status {};
    stat(path.c_str(), &status);
    return "JOURNAL_STREAM=" + std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
  };
  const struct {
    const char* what;
    std::string stream;
    bool runtime_refused;
    const char* first_line;  // a regular expression
  } cases[] = {
      {"the journal", stream_of(error_file), false, "<6>started, pid [0-9]+, store in .*"},
      {"a failure in the journal", stream_of(error_file), true,
       "<3>no usable runtime directory for the socket .*"},
      {"another file's stream", stream_of(other_file), false,
       "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]{12}Z started, pid .*"},
  };
  for (const auto& run : cases) {
    SCOPED_TRACE(run.what);
    ASSERT_EQ(chmod(RuntimeDirectory().c_str(), run.runtime_refused ? 0755 : 0700), 0);
    SupervisedChild service(QUILLORY_SERVICE_EXECUTABLE, -1, {run.stream}, error_file);
    if (!run.runtime_refused) {
      ASSERT_TRUE(WaitUntil(ServiceAnswers, kPatient)) << ReadFile(error_file);
      ASSERT_EQ(kill(service.pid(), SIGTERM), 0);
    }
    EXPECT_EQ(service.Wait(kPatient), run.runtime_refused ? 1 : 0);
    const std::string text = ReadFile(error_file);
    EXPECT_TRUE(std::regex_match(text.substr(0, text.find('\n')), std::regex(run.first_line)))
        << text;
    if (!run.runtime_refused && run.first_line[0] == '<') {
      EXPECT_NE(text.find("\n<6>ending: asked to stop\n"), std::string::npos) << text;
    }
  }
}

TEST_F(SupervisedServiceTest, AServiceStartedOnDemandIsNoSupervisorsService) {
  // A client that runs under a supervisor passes its environment on: the service it starts
  // must not report to that supervisor.
  NotifySocket notify(root_.Join("notify"));
  ASSERT_TRUE(notify.bound());
  setenv("NOTIFY_SOCKET", root_.Join("notify").c_str(), 1);
  std::string why;
  const HRESULT launched = LaunchService(QUILLORY_SERVICE_EXECUTABLE, {}, &why);
  unsetenv("NOTIFY_SOCKET");
  ASSERT_EQ(launched, S_OK) << why;
  EXPECT_TRUE(WaitUntil(ServiceAnswers, kPatient)) << LogText();
  EXPECT_EQ(notify.Next(milliseconds(200)), "");
  EndAdoptedChildren();
}

TEST_F(SupervisedServiceTest, StopEndsTheStoresServiceAndReturnsOnceItHasGone) {
  const std::string error_file = root_.Join("stderr");
  {
    // None runs: nothing to do, and nothing is made for the store.
    ServiceChild stop({"--stop"}, error_file);
    EXPECT_EQ(stop.Wait(kPatient), 0) << ReadFile(error_file);
    EXPECT_FALSE(std::filesystem::exists(StateDirectory()));
  }
  ServiceChild service;
  ASSERT_TRUE(WaitUntil(ServiceAnswers, kPatient)) << LogText();
  ServiceChild stop({"--stop"}, error_file);
  EXPECT_EQ(stop.Wait(kPatient), 0) << ReadFile(error_file);
  // Gone when --stop returns: its socket removed, its lock free.
  EXPECT_FALSE(std::filesystem::exists(SocketPath()));
  std::unique_ptr<PrivateDirectory> state;
  std::unique_ptr<InstanceLock> lock;
  ASSERT_EQ(PrivateDirectory::OpenState(&state), S_OK);
  EXPECT_EQ(InstanceLock::TryAcquire(*state, &lock), S_OK);
  EXPECT_EQ(service.Wait(kPatient), 0);
  EXPECT_NE(LogText().find("ending: asked to stop"), std::string::npos) << LogText();
}

TEST_F(SupervisedServiceTest, StopSaysSoWhenTheServiceDoesNotEnd) {
  std::unique_ptr<PrivateDirectory> state;
  ASSERT_EQ(PrivateDirectory::OpenState(&state), S_OK);
  // A holder of the lock that ignores SIGTERM, its pid in the file as a service writes it.
  const std::unique_ptr<ChildProcess> holder =
      ChildProcess::Start({"python3", "-c",
                           "import fcntl, os, signal, sys, time\n"
                           "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
                           "f = open(sys.argv[1], 'w')\n"
                           "fcntl.flock(f, fcntl.LOCK_EX)\n"
                           "f.write(str(os.getpid()) + '\\n'); f.flush()\n"
                           "print('locked', flush=True)\n"
                           "sys.stdin.read()\n",
                           StateDirectory() + "/service.lock"});
  ASSERT_NE(holder, nullptr);
  std::string line;
  ASSERT_TRUE(holder->ReadLine(&line, kPatient));
  ASSERT_EQ(line, "locked");
  const std::string error_file = root_.Join("stderr");
  ServiceChild stop({"--stop"}, error_file);
  EXPECT_EQ(stop.Wait(kPatient), 1);
  EXPECT_EQ(ReadFile(error_file), "quillory-service: cannot stop the service: the service (pid " +
                                      std::to_string(holder->pid()) +
                                      ") has not ended within 5 s of SIGTERM\n");
  EXPECT_TRUE(holder->Running());
}

TEST_F(SupervisedServiceTest, EndsSoonOnceItsExecutableIsReplacedOrRemoved) {
  const struct {
    const char* what;
    bool replaced;  // else removed
  } cases[] = {{"replaced", true}, {"removed", false}};
  const std::string copy = root_.Join("quillory-service");
  const std::string error_file = root_.Join("stderr");
  for (const auto& change : cases) {
    SCOPED_TRACE(change.what);
    std::filesystem::copy_file(QUILLORY_SERVICE_EXECUTABLE, copy,
                               std::filesystem::copy_options::overwrite_existing);
    SupervisedChild service(copy, -1, {}, error_file);
    ASSERT_TRUE(WaitUntil(ServiceAnswers, kPatient)) << ReadFile(error_file);
    // As a package upgrade puts the new program in place, or a removal takes it away.
    if (change.replaced) {
      ASSERT_TRUE(ReplaceFile(copy, "#!/bin/sh\n"));
    } else {
      ASSERT_EQ(unlink(copy.c_str()), 0);
    }
    // Its idle time is 60 s: it ends well before.
    EXPECT_EQ(service.Wait(milliseconds(10'000)), 0);
    const std::string log = ReadFile(error_file);
    const std::string note = "its executable " + copy + " has been replaced or removed";
    EXPECT_NE(log.find(note), std::string::npos) << log;
    EXPECT_EQ(log.find(note), log.rfind(note)) << "logged more than once:\n" << log;
    EXPECT_NE(log.find("ending: idle"), std::string::npos) << log;
  }
}

}  // namespace
