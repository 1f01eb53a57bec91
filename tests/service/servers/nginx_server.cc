#include "tests/service/servers/nginx_server.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "tests/service/servers/loopback_sockets.h"

namespace {

constexpr int kAttempts = 5;
constexpr std::chrono::seconds kStartupLimit{30};

constexpr char kNginx[] = "/usr/sbin/nginx";

// A port that was free a moment ago; nginx may still lose it to a parallel test, in which
// case Start tries another.
int FreePort() {
  int port = 0;
  const int probe = BindFreeLoopbackPort(&port);
  if (probe >= 0) close(probe);
  return port;
}

bool Accepts(int port) {
  const int connection = ConnectToLoopback(port);
  if (connection < 0) return false;
  close(connection);
  return true;
}

bool WriteConfiguration(const std::string& path, const std::string& directory,
                        const std::string& root, int port) {
  std::ofstream out(path);
  out << "daemon off;\n"
         "worker_processes 1;\n"
      << "pid " << directory << "/nginx.pid;\n"
      << "error_log " << directory << "/error.log;\n";
  // As root, nginx would hand its workers to an unprivileged user that cannot read the test's
  // private directories.
  if (geteuid() == 0) out << "user root root;\n";
  out << "events { worker_connections 256; }\n"
         "http {\n"
      << "  access_log " << directory << "/access.log;\n"
      << "  client_body_temp_path " << directory << "/client_body;\n"
      << "  proxy_temp_path " << directory << "/proxy;\n"
      << "  fastcgi_temp_path " << directory << "/fastcgi;\n"
      << "  uwsgi_temp_path " << directory << "/uwsgi;\n"
      << "  scgi_temp_path " << directory << "/scgi;\n"
      << "  default_type application/octet-stream;\n"
         "  sendfile on;\n"
         "  tcp_nopush on;\n"
         "  server {\n"
      << "    listen 127.0.0.1:" << port << ";\n"
      << "    root " << root << ";\n"
      << "  }\n"
         "}\n";
  return static_cast<bool>(out);
}

}  // namespace

std::unique_ptr<NginxServer> NginxServer::Start(const std::string& root) {
  std::unique_ptr<NginxServer> server(new NginxServer());
  const std::string& directory = server->directory_.path();
  const std::string configuration = directory + "/nginx.conf";
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const int port = FreePort();
    if (port == 0 || !WriteConfiguration(configuration, directory, root, port)) return nullptr;
    std::remove((directory + "/error.log").c_str());
    server->process_ = ChildProcess::Start(
        {kNginx, "-p", directory, "-c", configuration, "-e", directory + "/error.log"},
        ChildProcess::Ending::kTerminate);
    if (server->process_ == nullptr) return nullptr;
    const auto deadline = std::chrono::steady_clock::now() + kStartupLimit;
    while (server->process_->Running() && std::chrono::steady_clock::now() < deadline) {
      if (Accepts(port)) {
        server->port_ = port;
        return server;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    server->process_.reset();
    // stdio rather than <iostream>, whose set-up at load would run in every program that
    // links this file: the benchmark's client would count its pages as its own.
    std::ifstream log(directory + "/error.log");
    const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    std::fprintf(stderr, "nginx did not start on port %d:\n%s\n", port, text.c_str());
  }
  return nullptr;
}

std::string NginxServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}
