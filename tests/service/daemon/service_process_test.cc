// The service executable as clients meet it: one per store, on its socket, ending when idle
// or asked to.
#include "service/daemon/service_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "service/channel/instance_lock.h"
#include "service/channel/private_directory.h"
#include "service/channel/service_log.h"
#include "tests/service/daemon/daemon_test_support.h"

namespace {

using std::chrono::milliseconds;

using ServiceProcessTest = DaemonTest;

// Tests the lock by taking it. A lock that was acquired goes out of scope on return, ahead of the
// directory it was taken in, since locals are destroyed in reverse order.
bool LockIsFree() {
  std::unique_ptr<PrivateDirectory> state;
  std::unique_ptr<InstanceLock> lock;
  return SUCCEEDED(PrivateDirectory::OpenState(&state)) &&
         InstanceLock::TryAcquire(*state, &lock) == S_OK;
}

TEST_F(ServiceProcessTest, TwentyStartedAtOnceLeaveOne) {
  constexpr int kStarts = 20;
  std::vector<std::unique_ptr<ServiceChild>> services;
  // All are started before any is waited for, so that their starts overlap and they compete for
  // the store.
  for (int i = 0; i < kStarts; ++i) services.push_back(std::make_unique<ServiceChild>());
  for (auto& service : services) ASSERT_GT(service->pid(), 0);
  // All but one end by themselves, quietly and well.
  std::vector<int> statuses(kStarts, -2);
  // A status of -2 means not yet ended. Wait with a zero timeout only polls, and a status once
  // obtained is kept, so each pass asks again only about the children still running.
  const auto ended = [&] {
    for (int i = 0; i < kStarts; ++i) {
      if (statuses[i] == -2) statuses[i] = services[i]->Wait(milliseconds(0));
    }
    // At most one, not exactly one: if all twenty ended, the wait stops at once and the null check
    // on the survivor fails, instead of the timeout running out first.
    return std::count(statuses.begin(), statuses.end(), -2) <= 1;
  };
  ASSERT_TRUE(WaitUntil(ended, milliseconds(20'000)));
  ServiceChild* running = nullptr;
  for (int i = 0; i < kStarts; ++i) {
    if (statuses[i] == -2) {
      running = services[i].get();
    } else {
      EXPECT_EQ(statuses[i], 0) << i;
    }
  }
  ASSERT_NE(running, nullptr);
  EXPECT_TRUE(ServiceAnswers());
  ASSERT_EQ(kill(running->pid(), SIGTERM), 0);
  EXPECT_EQ(running->Wait(milliseconds(20'000)), 0);
}

TEST_F(ServiceProcessTest, EndsWhenIdleAndLeavesNoSocket) {
  // Set before the child is started, because a process gets its environment at its start.
  setenv("QUILLORY_SERVICE_IDLE_SECONDS", "0.5", 1);
  ServiceChild service;
  // The log keeps this line after the service has ended, so a short-lived service cannot be missed
  // between two polls, as it could be by probing its socket.
  ASSERT_TRUE(WaitUntil([&] { return LogText().find("started") != std::string::npos; },
                        milliseconds(20'000)));
  EXPECT_EQ(service.Wait(milliseconds(20'000)), 0);
  EXPECT_NE(LogText().find("ending: idle"), std::string::npos) << LogText();
  EXPECT_FALSE(std::filesystem::exists(SocketPath()));
  EXPECT_TRUE(LockIsFree());
}

TEST_F(ServiceProcessTest, EndsWellOnSigtermAndSigint) {
  for (int signal_number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal_number);
    ServiceChild service;
    // Waiting for an answer first means the signal meets a service that is up, not a process still
    // starting, which the signal's default action could kill. The next round needs the socket and
    // the lock given up by this one.
    ASSERT_TRUE(WaitUntil(ServiceAnswers, milliseconds(20'000)));
    ASSERT_EQ(kill(service.pid(), signal_number), 0);
    EXPECT_EQ(service.Wait(milliseconds(20'000)), 0);
    EXPECT_FALSE(std::filesystem::exists(SocketPath()));
    EXPECT_TRUE(LockIsFree());
  }
  EXPECT_NE(LogText().find("ending: asked to stop"), std::string::npos) << LogText();
}

TEST_F(ServiceProcessTest, InTheForegroundLogsToStandardError) {
  setenv("QUILLORY_SERVICE_IDLE_SECONDS", "0.2", 1);
  const std::string error_file = root_.Join("stderr");
  ServiceChild service({"--foreground"}, error_file);
  EXPECT_EQ(service.Wait(milliseconds(20'000)), 0);
  const std::string logged = ReadFile(error_file);
  // The pid ties the line to this child, and shows that the process started is itself the one that
  // serves.
  EXPECT_NE(logged.find("started, pid " + std::to_string(service.pid())), std::string::npos)
      << logged;
  EXPECT_NE(logged.find("ending: idle"), std::string::npos) << logged;
  EXPECT_FALSE(std::filesystem::exists(StateDirectory() + "/service.log"));
}

TEST_F(ServiceProcessTest, RefusesToStartWithoutAPrivatePlaceForItsSocket) {
  // Mode 0755 lets others list and enter the directory, which is enough for it to be refused. The
  // exit status is then 1, unlike the 2 given for bad arguments, and the lock must not stay held.
  ASSERT_EQ(mkdir(RuntimeDirectory().c_str(), 0755), 0);
  ServiceChild service;
  EXPECT_EQ(service.Wait(milliseconds(20'000)), 1);
  EXPECT_NE(LogText().find("no usable runtime directory"), std::string::npos) << LogText();
  EXPECT_TRUE(LockIsFree());
}

TEST_F(ServiceProcessTest, TakesItsSocketsNameFromWhateverElseHasIt) {
  const std::string outside = root_.Join("outside");
  ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
  // Private this time, so that the only obstacle is what already has the socket's name.
  ASSERT_EQ(mkdir(RuntimeDirectory().c_str(), 0700), 0);
  const struct {
    const char* what;
    std::function<bool(const std::string& path)> make;
  } cases[] = {
      {"a file", [](const std::string& path) { return ReplaceFile(path, "x"); }},
      {"a link",
       [&](const std::string& path) { return symlink(outside.c_str(), path.c_str()) == 0; }},
      {"a folder", [](const std::string& path) { return mkdir(path.c_str(), 0700) == 0; }},
  };
  for (const auto& occupant : cases) {
    SCOPED_TRACE(occupant.what);
    ASSERT_TRUE(occupant.make(SocketPath()));
    ServiceChild service;
    ASSERT_TRUE(WaitUntil(ServiceAnswers, milliseconds(20'000))) << LogText();
    // A link has to be replaced itself and not followed: the folder it points to must survive.
    EXPECT_TRUE(std::filesystem::is_directory(outside));
    ASSERT_EQ(kill(service.pid(), SIGTERM), 0);
    EXPECT_EQ(service.Wait(milliseconds(20'000)), 0);
    // Asks about the name itself, since a plain exists would follow a link and report a dangling
    // one as absent. The name must be free anyway for the next round, whose symlink or mkdir fails
    // on an existing entry.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(SocketPath())));
  }
}

// A host that logs as it takes up its work, as one that transfers the jobs it finds does.
class TakingUpHost : public RecordingHost {
 public:
  HRESULT Begin(ServiceLog* log, std::string*) override {
    log->Write("transferring job {TAKEN}");
    return S_OK;
  }
};

TEST_F(ServiceProcessTest, LogsItsStartBeforeWhatItsHostTakesUp) {
  // In this process, with its signal handling put back afterwards.
  struct sigaction saved[3];
  const int signals[] = {SIGTERM, SIGINT, SIGPIPE};
  // A null new action changes nothing and only reads the current one into the saved array.
  for (int i = 0; i < 3; ++i) sigaction(signals[i], nullptr, &saved[i]);
  ServiceOptions options;
  // RunServiceProcess blocks this thread until the service ends, and nothing here asks it to stop,
  // so a short idle time is what brings it back.
  options.idle_timeout = milliseconds(50);
  TakingUpHost host;
  EXPECT_EQ(RunServiceProcess(options, &host), 0);
  for (int i = 0; i < 3; ++i) sigaction(signals[i], &saved[i], nullptr);

  const std::string log = LogText();
  const std::size_t started = log.find("started, pid ");
  const std::size_t taken = log.find("transferring job {TAKEN}");
  ASSERT_NE(started, std::string::npos) << log;
  // Both lines must be found before their positions are compared: npos is the largest size, so a
  // missing second line would pass as coming later.
  ASSERT_NE(taken, std::string::npos) << log;
  EXPECT_LT(started, taken) << log;
}

TEST_F(ServiceProcessTest, RefusesArgumentsAndIdleTimesItDoesNotKnow) {
  const std::string error_file = root_.Join("stderr");
  {
    ServiceChild service({"--daemon"}, error_file);
    EXPECT_EQ(service.Wait(milliseconds(20'000)), 2);
  }
  EXPECT_NE(ReadFile(error_file).find("unknown argument \"--daemon\""), std::string::npos);
  // Set only after the first run, so that the argument alone accounts for that refusal and the
  // idle time alone for the next.
  setenv("QUILLORY_SERVICE_IDLE_SECONDS", "soon", 1);
  ServiceChild service({}, error_file);
  EXPECT_EQ(service.Wait(milliseconds(20'000)), 2);
  // Holds for both runs: bad options are refused before anything is made for the store.
  EXPECT_FALSE(std::filesystem::exists(StateDirectory()));
}

}  // namespace
