// The fault-injecting HTTP and HTTPS server of the service's tests (fault_server.py; its
// docstring lists the paths and the faults they inject), started on free loopback ports, or
// on free ports of another address of a network that the test made itself.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/service/servers/child_process.h"

class FaultServer {
 public:
  // Serves the files of `root`; with a certificate and key (PEM files) it serves https too.
  // With `proxy_login` ("user:password") it is a proxy that wants that login, and tunnels to
  // loopback ports (fault_server.py). nullptr when the server does not come up.
  static std::unique_ptr<FaultServer> Start(const std::string& root,
                                            const std::string& certificate = {},
                                            const std::string& key = {},
                                            const std::string& proxy_login = {},
                                            const std::string& address = "127.0.0.1");

  // "http://ADDRESS:PORT" + path, and the same on the https port.
  std::string HttpUrl(const std::string& path) const;
  std::string HttpsUrl(const std::string& path) const;
  int http_port() const { return http_port_; }
  // The path of `name` behind Basic authentication that takes `user` and `password` only;
  // the path does not spell them.
  static std::string AuthenticatedPath(const std::string& name, const std::string& user,
                                       const std::string& password);
  int https_port() const { return https_port_; }

  // What the server did for `path` (its query left out).
  struct PathRecord {
    int requests = 0;
    std::uint64_t body_bytes = 0;
    std::string target;  // the last request's target as the client sent it
    std::vector<std::pair<std::string, std::string>> headers;  // of the last request

    // The value of the last request's header `name` (any case); empty when absent.
    std::string Header(const std::string& name) const;
    bool HasHeader(const std::string& name) const;
  };
  PathRecord Record(const std::string& path) const;

 private:
  FaultServer(std::unique_ptr<ChildProcess> process, std::string address)
      : process_(std::move(process)), address_(std::move(address)) {}

  std::unique_ptr<ChildProcess> process_;
  std::string address_;
  int http_port_ = 0;
  int https_port_ = 0;
};

// A plain GET of `path` from `address`:`port` over HTTP/1.0; the body, or empty on failure.
std::string FetchBody(int port, const std::string& path, const std::string& address = "127.0.0.1");

// A loopback TCP port that is bound but not listening, so that connecting to it is refused,
// for as long as the object lives.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int port() const { return port_; }

 private:
  int socket_ = -1;
  int port_ = 0;
};
