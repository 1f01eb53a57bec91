// nginx from the system's packages, serving a directory of the test on a free loopback port
// with a configuration of the suite's own: logs, pid file and temporary paths all in a
// directory of its own.
#pragma once

#include <memory>
#include <string>

#include "tests/service/servers/child_process.h"
#include "tests/service/servers/test_files.h"

class NginxServer {
 public:
  // Serves the files of `root`, byte ranges and entity tags included. nullptr when nginx does
  // not come up (the reason is on standard error).
  static std::unique_ptr<NginxServer> Start(const std::string& root);

  // "http://127.0.0.1:PORT" + path.
  std::string Url(const std::string& path) const;
  int port() const { return port_; }

 private:
  NginxServer() = default;

  TemporaryDirectory directory_;  // configuration, logs, pid file, temporary paths
  std::unique_ptr<ChildProcess> process_;
  int port_ = 0;
};
