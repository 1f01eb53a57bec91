// A client reaching the service: started on demand (the real executable), once for many
// clients, again after it ended; failures told in words; the connection kept and renewed.
#include "service/channel/service_client.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "service/channel/private_directory.h"
#include "service/channel/service_channel.h"
#include "service/channel/service_log.h"
#include "service/channel/service_program.h"
#include "service/channel/unix_socket.h"
#include "service/daemon/service_loop.h"
#include "service/text/system_errors.h"
#include "tests/service/daemon/daemon_test_support.h"
#include "tests/service/servers/child_process.h"

namespace {

using std::chrono::milliseconds;

constexpr GUID kJob = {0x0C11E27A, 0x3333, 0x4444, {8, 7, 6, 5, 4, 3, 2, 1}};

// Generous: these tests are about what happens, not how fast, and run under sanitizers.
constexpr milliseconds kPatient(20'000);

class ServiceClientTest : public DaemonTest {
 protected:
  // Services started on demand are detached; as the subreaper of its descendants the test
  // gets them back as children, so that it ends and reaps each by its pid.
  void SetUp() override {
    DaemonTest::SetUp();
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    setenv(kServiceProgramVariable, QUILLORY_SERVICE_EXECUTABLE, 1);
  }

  void TearDown() override {
    StopLoop();
    EndAdoptedChildren();
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    unsetenv(kServiceProgramVariable);
  }

  // A service inside the test, on the test's socket, for what the executable's host cannot
  // show. Nothing is started on demand meanwhile: the executable is made missing.
  void StartLoop() {
    setenv(kServiceProgramVariable, root_.Join("missing/quillory-service").c_str(), 1);
    ASSERT_EQ(PrivateDirectory::OpenState(&state_), S_OK);
    ASSERT_EQ(PrivateDirectory::OpenRuntime(&runtime_), S_OK);
    ASSERT_EQ(ServiceLog::ToFile(*state_, kServiceLogName, kServiceLogMaxBytes, &log_), S_OK);
    ASSERT_EQ(SocketListener::Listen(*runtime_, SocketName(), SocketListener::LiveSocket::kKeep,
                                     &listener_),
              S_OK);
    ASSERT_EQ(
        ServiceLoop::Create(
            listener_.get(), &host_, log_.get(), milliseconds(60'000), [] { return true; }, &loop_),
        S_OK);
    thread_ = std::thread([this] { loop_->Run(); });
  }

  // Ends the loop and its listener: their connections close, the socket goes.
  void StopLoop() {
    if (!thread_.joinable()) return;
    loop_->RequestStop();
    thread_.join();
    loop_.reset();
    listener_.reset();
  }

  // The pid of the service that started the n-th time (from 0) in this test's store.
  pid_t StartedService(std::size_t n) {
    pid_t pid = 0;
    WaitUntil(
        [&] {
          const std::vector<pid_t> pids = LoggedServicePids(LogText());
          if (pids.size() <= n) return false;
          pid = pids[n];
          return true;
        },
        kPatient);
    return pid;
  }

  std::unique_ptr<PrivateDirectory> state_;
  std::unique_ptr<PrivateDirectory> runtime_;
  std::unique_ptr<ServiceLog> log_;
  std::unique_ptr<SocketListener> listener_;
  std::unique_ptr<ServiceLoop> loop_;
  RecordingHost host_;
  std::thread thread_;
};

TEST_F(ServiceClientTest, StartsTheServiceOnDemandAndAgainOnceItHasGone) {
  const struct {
    const char* how;
    const char* idle_seconds;
    bool killed;  // else it ends when idle
  } endings[] = {
      {"ended when idle", "0.3", false},
      {"killed", "60", true},
  };
  for (const auto& ending : endings) {
    SCOPED_TRACE(ending.how);
    std::filesystem::remove_all(StateDirectory());
    setenv("QUILLORY_SERVICE_IDLE_SECONDS", ending.idle_seconds, 1);
    ServiceClient client(kPatient);
    std::string why;
    ASSERT_EQ(client.Wake(&why), S_OK) << why;
    EXPECT_TRUE(why.empty()) << why;
    const pid_t first = StartedService(0);
    ASSERT_GT(first, 0);
    // Later calls find the service that runs.
    ASSERT_EQ(client.Wake(&why), S_OK) << why;
    EXPECT_EQ(LoggedServicePids(LogText()).size(), 1u);

    int status = 0;
    if (ending.killed) {
      ASSERT_EQ(kill(first, SIGKILL), 0);
      ASSERT_EQ(waitpid(first, &status, 0), first);
      EXPECT_TRUE(WIFSIGNALED(status));
    } else {
      ASSERT_TRUE(WaitUntil([&] { return waitpid(first, &status, WNOHANG) == first; }, kPatient));
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      EXPECT_NE(LogText().find("ending: idle"), std::string::npos) << LogText();
    }
    // The kept connection is dead: the call reconnects and, nobody listening, starts anew.
    ASSERT_EQ(client.Wake(&why), S_OK) << why;
    const pid_t second = StartedService(1);
    EXPECT_GT(second, 0);
    EXPECT_NE(second, first);
    EXPECT_TRUE(ServiceAnswers());
    if (second > 0) {
      ASSERT_EQ(kill(second, SIGKILL), 0);
      waitpid(second, nullptr, 0);
    }
  }
}

TEST_F(ServiceClientTest, TwentyClientsStartingAtOnceLeaveOneService) {
  constexpr int kClients = 20;
  const std::string start_file = root_.Join("start");
  std::vector<std::unique_ptr<ChildProcess>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(ChildProcess::Start(
        {QUILLORY_SERVICE_CLIENT_PROBE, start_file, std::to_string(kPatient.count())}));
    ASSERT_NE(clients.back(), nullptr);
  }
  ASSERT_TRUE(ReplaceFile(start_file, ""));
  for (int i = 0; i < kClients; ++i) {
    std::string line;
    ASSERT_TRUE(clients[i]->ReadLine(&line, kPatient)) << i;
    EXPECT_EQ(line, "0x00000000 ") << i;
  }
  clients.clear();
  // Every start but one ended before opening the log.
  const std::vector<pid_t> started = LoggedServicePids(LogText());
  ASSERT_EQ(started.size(), 1u) << LogText();
  EXPECT_TRUE(ServiceAnswers());
  ASSERT_EQ(kill(started[0], SIGTERM), 0);
  int status = 0;
  ASSERT_TRUE(
      WaitUntil([&] { return waitpid(started[0], &status, WNOHANG) == started[0]; }, kPatient));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(ServiceClientTest, SaysWhyTheServiceCannotRun) {
  const struct {
    const char* what;
    // Spoils the case's directories (state and runtime under `base`, made already).
    std::function<void(const std::string& base)> prepare;
    std::string program;  // relative to the case's directory unless absolute
    milliseconds timeout;
    HRESULT result;
    std::vector<std::string> words;  // "BASE" stands for the case's directory
  } cases[] = {
      {"the executable is missing",
       [](const std::string&) {},
       "missing/quillory-service",
       kPatient,
       HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND),
       {"cannot start the service executable BASE/missing/quillory-service",
        "No such file or directory"}},
      {"the executable is named relative",
       [](const std::string&) {},
       "=quillory-service",
       kPatient,
       E_INVALIDARG,
       {"QUILLORY_SERVICE_PROGRAM must be an absolute path"}},
      {"no private place for the socket",
       [](const std::string& base) { ASSERT_EQ(mkdir((base + "/run/quillory").c_str(), 0755), 0); },
       QUILLORY_SERVICE_EXECUTABLE,
       kPatient,
       E_ACCESSDENIED,
       {"no usable place for the service's socket", "BASE/run/quillory"}},
      {"the lock cannot be taken",
       [](const std::string& base) {
         ASSERT_TRUE(std::filesystem::create_directories(base + "/state/quillory/service.lock"));
         std::filesystem::permissions(base + "/state/quillory", std::filesystem::perms::owner_all);
       },
       QUILLORY_SERVICE_EXECUTABLE,
       kPatient,
       HresultFromErrno(EISDIR),
       {"the service cannot take its lock BASE/state/quillory/service.lock"}},
      {"the service ends at once",
       [](const std::string&) {},
       "/bin/true",
       milliseconds(300),
       RPC_E_DISCONNECTED,
       {"the service /bin/true was started but did not answer on BASE/run/quillory/service-",
        ".socket within 300 ms", "BASE/state/quillory/service.log"}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& failing = cases[i];
    SCOPED_TRACE(failing.what);
    const std::string base = root_.Join("case" + std::to_string(i));
    ASSERT_EQ(mkdir(base.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((base + "/run").c_str(), 0700), 0);
    setenv("XDG_STATE_HOME", (base + "/state").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (base + "/run").c_str(), 1);
    failing.prepare(base);
    const std::string program = failing.program[0] == '/'   ? failing.program
                                : failing.program[0] == '=' ? failing.program.substr(1)
                                                            : base + "/" + failing.program;
    setenv(kServiceProgramVariable, program.c_str(), 1);
    ServiceClient client(failing.timeout);
    std::string why;
    EXPECT_EQ(client.Wake(&why), failing.result) << why;
    for (std::string words : failing.words) {
      if (const std::size_t at = words.find("BASE"); at != std::string::npos) {
        words.replace(at, 4, base);
      }
      EXPECT_NE(why.find(words), std::string::npos) << why;
    }
    EXPECT_TRUE(LoggedServicePids(ReadFile(base + "/state/quillory/service.log")).empty());
  }
}

TEST_F(ServiceClientTest, DeliversCredentialsAndWritesThemNowhere) {
  StartLoop();
  const std::string secret = "Cl13ntS3cret";
  const std::string url = "https://someone:" + secret + "@example.org/file.bin";
  ServiceClient client;
  std::string why;
  ASSERT_EQ(client.SendCredentials(kJob, 2, url, &why), S_OK) << why;
  const auto credentials = host_.credentials();
  ASSERT_EQ(credentials.size(), 1u);
  EXPECT_EQ(credentials[0].job, kJob);
  EXPECT_EQ(credentials[0].file_index, 2u);
  EXPECT_EQ(credentials[0].url, url);
  // One that cannot travel goes nowhere: not to the service, nor to a start of one.
  EXPECT_EQ(client.SendCredentials(kJob, 2, url + std::string(1, '\0'), &why), E_INVALIDARG);
  EXPECT_EQ(why.find(secret), std::string::npos) << why;
  EXPECT_EQ(host_.credentials().size(), 1u);
  // Nor does a failure quote them.
  StopLoop();
  EXPECT_TRUE(FAILED(client.SendCredentials(kJob, 2, url, &why)));
  EXPECT_FALSE(why.empty());
  EXPECT_EQ(why.find(secret), std::string::npos) << why;
  for (const std::string& directory : {StateDirectory(), RuntimeDirectory()}) {
    for (const std::string& name : DirectoryEntries(directory)) {
      EXPECT_EQ(ReadFile(directory + "/" + name).find(secret), std::string::npos) << name;
    }
  }
}

TEST_F(ServiceClientTest, KeepsItsConnectionAndRenewsItWhenTheServiceChanged) {
  StartLoop();
  ServiceClient client;
  std::string why;
  ASSERT_EQ(client.Wake(&why), S_OK) << why;
  // With the socket's name gone no new connection can be made: the kept one serves.
  ASSERT_EQ(unlink((RuntimeDirectory() + "/" + SocketName()).c_str()), 0);
  EXPECT_EQ(client.Wake(&why), S_OK) << why;
  EXPECT_EQ(host_.wakes(), 2);

  // That service has gone; nobody listens, and the executable is missing.
  StopLoop();
  EXPECT_EQ(client.Wake(&why), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) << why;
  // A new one is found on the next call.
  StartLoop();
  EXPECT_EQ(client.Wake(&why), S_OK) << why;
  EXPECT_EQ(host_.wakes(), 3);
}

TEST_F(ServiceClientTest, AListenerThatDoesNotAnswerIsNamedAndGivesWayToTheService) {
  // Listening, never accepting: connections are made, and no answer ever comes. It is not
  // the store's service, which is started past it.
  ASSERT_EQ(PrivateDirectory::OpenRuntime(&runtime_), S_OK);
  ASSERT_EQ(SocketListener::Listen(*runtime_, SocketName(), SocketListener::LiveSocket::kKeep,
                                   &listener_),
            S_OK);
  ServiceClient client(milliseconds(300));
  HRESULT results[2];
  std::string whys[2];
  std::thread other([&] { results[1] = client.Wake(&whys[1]); });
  results[0] = client.Wake(&whys[0]);
  other.join();
  const std::string unanswered = "the process " + std::to_string(getpid()) + " that listens on " +
                                 SocketPath() +
                                 " took the connection but did not answer within 300 ms";
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(results[i], RPC_E_DISCONNECTED) << whys[i];
    // The one that waited for the other's turn gave up when its own time was out.
    EXPECT_TRUE(whys[i] == unanswered ||
                whys[i] == "another call to the service did not end within 300 ms")
        << whys[i];
  }
  EXPECT_TRUE(whys[0] == unanswered || whys[1] == unanswered);
  // The service started by the call took the name.
  EXPECT_GT(StartedService(0), 0);
  ServiceClient patient(kPatient);
  std::string why;
  EXPECT_EQ(patient.Wake(&why), S_OK) << why;
  EXPECT_EQ(LoggedServicePids(LogText()).size(), 1u) << LogText();
}

TEST_F(ServiceClientTest, AServiceWhoseFolderMovedAwayGivesWayToTheFolderNowThere) {
  ServiceClient client(kPatient);
  std::string why;
  ASSERT_EQ(client.Wake(&why), S_OK) << why;
  const pid_t first = StartedService(0);
  ASSERT_GT(first, 0);
  const std::string moved = root_.Join("state/moved");
  ASSERT_EQ(rename(StateDirectory().c_str(), moved.c_str()), 0);
  // The kept connection leads to the first service, which serves the moved folder: the call
  // must reach a service of the folder at the path now.
  ASSERT_EQ(client.Wake(&why), S_OK) << why;
  const pid_t second = StartedService(0);
  EXPECT_GT(second, 0);
  EXPECT_NE(second, first);
  int status = 0;
  ASSERT_TRUE(WaitUntil([&] { return waitpid(first, &status, WNOHANG) == first; }, kPatient));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_NE(ReadFile(moved + "/service.log").find("has moved or gone"), std::string::npos)
      << ReadFile(moved + "/service.log");
  EXPECT_TRUE(ServiceAnswers());
}

TEST_F(ServiceClientTest, ARefusedRuntimeParentPutsTheSocketInTheStateDirectoryAndSaysSo) {
  ASSERT_EQ(chmod(root_.Join("run").c_str(), 0777), 0);
  ServiceChannel channel;
  std::string why;
  ASSERT_EQ(channel.Wake(&why), S_OK) << why;
  EXPECT_TRUE(std::filesystem::is_socket(StateDirectory() + "/" + SocketName()));
  EXPECT_FALSE(std::filesystem::exists(RuntimeDirectory()));
  const std::string note = "the service's socket is in the state folder, since XDG_RUNTIME_DIR " +
                           root_.Join("run") + " is open to other users without the sticky bit";
  const std::string client_log = ReadFile(StateDirectory() + "/" + kClientLogName);
  EXPECT_NE(client_log.find("pid " + std::to_string(getpid()) + " " + note), std::string::npos)
      << client_log;
  EXPECT_TRUE(WaitUntil([&] { return LogText().find(note) != std::string::npos; }, kPatient))
      << LogText();
}

TEST_F(ServiceClientTest, ServesCallsFromManyThreads) {
  StartLoop();
  constexpr int kThreads = 8;
  constexpr int kCalls = 25;
  ServiceClient client;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        std::string why;
        const HRESULT result = i % 5 == 0
                                   ? client.SendCredentials(kJob, static_cast<std::uint32_t>(t),
                                                            "http://u:p@127.0.0.1/f", &why)
                                   : client.Wake(&why);
        if (FAILED(result)) ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(host_.wakes(), kThreads * kCalls * 4 / 5);
  EXPECT_EQ(host_.credentials().size(), static_cast<std::size_t>(kThreads * kCalls / 5));
}

}  // namespace
