// The service's client (service_client.cc) run as a second process of the test's user, on the
// test's store (it inherits XDG_STATE_HOME).
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/com/guid.h"
#include "tests/service/servers/child_process.h"

class ClientProcess {
 public:
  // Runs service_client with `arguments`; nullptr when it cannot be started.
  static std::unique_ptr<ClientProcess> Start(const std::vector<std::string>& arguments);

  // Runs a command that ends by itself and returns its output lines; empty when it did not
  // end well within a minute.
  static std::vector<std::string> Run(const std::vector<std::string>& arguments);

  // Reads output lines until one starts with `prefix` (a minute at most) and gives the rest
  // of that line. False when the output ended or the minute passed first.
  bool Expect(const std::string& prefix, std::string* rest = nullptr);

  // The pid the client printed ("pid N"); 0 before Expect has read it.
  pid_t pid() const { return pid_; }

  // Ends the client by SIGKILL, as a crash would, and reaps it.
  void Kill();

  // Waits (a minute at most) for the client to end; its exit status, or -1 when it was
  // killed or did not end.
  int ExitStatus();

 private:
  explicit ClientProcess(std::unique_ptr<ChildProcess> process) : process_(std::move(process)) {}

  std::unique_ptr<ChildProcess> process_;
  pid_t pid_ = 0;
};

// Creates a job of one file in a client process; GUID_NULL when that failed.
GUID CreateJobInClient(const std::string& name, const std::string& description,
                       const std::string& url, const std::string& local);
