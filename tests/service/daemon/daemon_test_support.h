// What the service process's tests share: private state and runtime directories for each
// test, a host that records what reaches it, and the service executable run as a child.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/guid.h"
#include "service/daemon/transfer_host.h"
#include "tests/service/servers/test_files.h"

// Gives the test its own XDG_STATE_HOME and XDG_RUNTIME_DIR (the runtime directory exists,
// 0700, as a session's would), and the idle time of services it starts.
class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override;

  std::string StateDirectory() const { return root_.Join("state/quillory"); }
  std::string RuntimeDirectory() const { return root_.Join("run/quillory"); }
  // The name of the socket of the test's store (service_socket_name.h), and its path.
  std::string SocketName() const;
  std::string SocketPath() const { return RuntimeDirectory() + "/" + SocketName(); }
  // The service's log file as text; empty when there is none.
  std::string LogText() const { return ReadFile(StateDirectory() + "/service.log"); }

  TemporaryDirectory root_;
};

class RecordingHost : public TransferHost {
 public:
  struct Credentials {
    GUID job;
    std::uint32_t file_index;
    std::string url;
  };

  struct ProxyLogin {
    GUID job;
    std::string variable;
    std::string value;
  };

  HRESULT Begin(ServiceLog*, std::string*) override { return S_OK; }
  bool HasWork() override;
  void OnWake() override;
  void OnCredentials(const GUID& job, std::uint32_t file_index, std::string_view url) override;
  void OnProxyLogin(const GUID& job, std::string_view variable, std::string_view value) override;
  void OnNetworkChanged(bool) override {}

  void SetHasWork(bool has_work);
  int wakes();
  std::vector<Credentials> credentials();
  std::vector<ProxyLogin> proxy_logins();

 private:
  std::mutex mutex_;
  bool has_work_ = false;
  int wakes_ = 0;
  std::vector<Credentials> credentials_;
  std::vector<ProxyLogin> proxy_logins_;
};

// quillory-service run as a child of the test with the test's environment, its standard
// streams on /dev/null (standard error to `error_file`, standard output to `output_file`
// when given). Killed by SIGKILL and reaped at destruction if it still runs.
class ServiceChild {
 public:
  explicit ServiceChild(const std::vector<std::string>& arguments = {},
                        const std::string& error_file = "", const std::string& output_file = "");
  ~ServiceChild();
  ServiceChild(const ServiceChild&) = delete;
  ServiceChild& operator=(const ServiceChild&) = delete;

  pid_t pid() const { return pid_; }
  // The exit status once it has ended within `timeout`; -1 when it was killed by a signal,
  // -2 when it still runs.
  int Wait(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

// Waits up to `timeout` for `condition`; its last value.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

// True when a service answers a wake-up on the test's socket.
bool ServiceAnswers();

// The pids that services named in the log's "started" lines, in order.
std::vector<pid_t> LoggedServicePids(const std::string& log);

// For a test whose process is the subreaper of its descendants (PR_SET_CHILD_SUBREAPER), so
// that detached services come back to it: kills every child of this process by its pid with
// SIGKILL and reaps it, and reaps those that have ended.
void EndAdoptedChildren();
