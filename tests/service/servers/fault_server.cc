/*
 * Starts the Python test server as a child process and talks to it over two channels: its standard
 * output, read during the start for the ports it listens on, and plain HTTP requests to its
 * statistics path, whose text lines become a PathRecord. The URLs and records rest on the ports
 * read at the start, so a server is handed out only once it has reported itself ready.
 */
#include "tests/service/servers/fault_server.h"

#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>

#include "tests/service/servers/loopback_sockets.h"

namespace {

// Bounds the wait for each line of the start-up output, not for the whole start.
constexpr std::chrono::seconds kStartupLimit{30};

std::string Base64(const std::string& data) {
  constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (size_t i = 0; i < data.size(); i += 3) {
    // The cast to an unsigned byte matters where char is signed: a byte above 0x7F would otherwise
    // extend its sign over the bits of its neighbours.
    std::uint32_t group = static_cast<std::uint8_t>(data[i]) << 16;
    if (i + 1 < data.size()) group |= static_cast<std::uint8_t>(data[i + 1]) << 8;
    if (i + 2 < data.size()) group |= static_cast<std::uint8_t>(data[i + 2]);
    text += kDigits[(group >> 18) & 63];
    text += kDigits[(group >> 12) & 63];
    // Bytes missing at the end count as zero bits, and a digit made only of them becomes '=':
    // "a:b" gives "YTpi", "a:" gives "YTo=".
    text += i + 1 < data.size() ? kDigits[(group >> 6) & 63] : '=';
    text += i + 2 < data.size() ? kDigits[group & 63] : '=';
  }
  return text;
}

}  // namespace

std::string FaultServer::AuthenticatedPath(const std::string& name, const std::string& user,
                                           const std::string& password) {
  // '+' and '/' of the digits would need escaping in a query; '=' is fine.
  std::string expected;
  for (char c : Base64(user + ":" + password)) {
    if (c == '+') {
      expected += "%2B";
    } else if (c == '/') {
      expected += "%2F";
    } else {
      expected += c;
    }
  }
  return "/auth/" + name + "?expect=" + expected;
}

std::unique_ptr<FaultServer> FaultServer::Start(const std::string& root,
                                                const std::string& certificate,
                                                const std::string& key,
                                                const std::string& proxy_login,
                                                const std::string& address) {
  std::vector<std::string> argv = {"python3", QUILLORY_FAULT_SERVER_SCRIPT, root, "--address",
                                   address};
  if (!certificate.empty()) {
    argv.insert(argv.end(), {"--certificate", certificate, "--key", key});
  }
  if (!proxy_login.empty()) argv.insert(argv.end(), {"--proxy-login", Base64(proxy_login)});
  std::unique_ptr<ChildProcess> process = ChildProcess::Start(argv);
  if (process == nullptr) return nullptr;
  // The server owns the process from here on, so each return of nullptr below also ends the
  // program.
  std::unique_ptr<FaultServer> server(new FaultServer(std::move(process), address));
  std::string line;
  while (server->process_->ReadLine(&line, kStartupLimit)) {
    // The port lines must come before "ready". Only the HTTP port is required, as Record needs it.
    if (line == "ready") return server->http_port_ > 0 ? std::move(server) : nullptr;
    std::istringstream words(line);
    std::string scheme;
    int port = 0;
    // A number that cannot be read leaves the port at 0, which the check at "ready" turns down for
    // HTTP.
    words >> scheme >> port;
    if (scheme == "http") server->http_port_ = port;
    if (scheme == "https") server->https_port_ = port;
  }
  return nullptr;
}

std::string FaultServer::HttpUrl(const std::string& path) const {
  return "http://" + address_ + ":" + std::to_string(http_port_) + path;
}

std::string FaultServer::HttpsUrl(const std::string& path) const {
  return "https://" + address_ + ":" + std::to_string(https_port_) + path;
}

std::string FaultServer::PathRecord::Header(const std::string& name) const {
  for (const auto& [header, value] : headers) {
    // Header names compare without case, as HTTP has it; of repeated headers the first one counts.
    // An empty result may also be an empty value, which HasHeader tells apart from a missing
    // header.
    if (strcasecmp(header.c_str(), name.c_str()) == 0) return value;
  }
  return {};
}

bool FaultServer::PathRecord::HasHeader(const std::string& name) const {
  for (const auto& header : headers) {
    if (strcasecmp(header.first.c_str(), name.c_str()) == 0) return true;
  }
  return false;
}

FaultServer::PathRecord FaultServer::Record(const std::string& path) const {
  PathRecord record;
  // Each call asks the server anew, over HTTP even for paths fetched by HTTPS. A failed fetch
  // yields no lines and leaves the record at its defaults.
  std::istringstream lines(FetchBody(http_port_, "/_control/stats?path=" + path, address_));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.starts_with("requests ")) {
      record.requests = std::stoi(line.substr(9));
    } else if (line.starts_with("body_bytes ")) {
      record.body_bytes = std::stoull(line.substr(11));
    } else if (line.starts_with("target ")) {
      record.target = line.substr(7);
    } else if (line.starts_with("header ")) {
      const std::string header = line.substr(7);
      // The first ": " splits, so a value may hold another: "Range: bytes=5-" becomes "Range" and
      // "bytes=5-".
      const size_t colon = header.find(": ");
      if (colon != std::string::npos) {
        record.headers.emplace_back(header.substr(0, colon), header.substr(colon + 2));
      }
    }
  }
  return record;
}

std::string FetchBody(int port, const std::string& path, const std::string& address) {
  const int connection = ConnectToLoopback(port, address.c_str());
  if (connection < 0) return {};
  std::string response;
  // With HTTP/1.0 and no keep-alive the server closes the connection after its answer, which is
  // what ends the reading loop below.
  const std::string request = "GET " + path + " HTTP/1.0\r\nHost: " + address + "\r\n\r\n";
  // MSG_NOSIGNAL makes a connection closed by the server a failed send instead of a SIGPIPE that
  // would end the test.
  if (send(connection, request.data(), request.size(), MSG_NOSIGNAL) ==
      static_cast<ssize_t>(request.size())) {
    char chunk[4096];
    ssize_t got;
    while ((got = recv(connection, chunk, sizeof chunk, 0)) > 0) {
      response.append(chunk, static_cast<size_t>(got));
    }
  }
  close(connection);
  const size_t body = response.find("\r\n\r\n");
  // The status line is not looked at: the body of an error answer is returned like any other.
  return body == std::string::npos ? std::string() : response.substr(body + 4);
}

// The socket is kept until the destructor, so that the port stays taken while a test uses it.
RefusingPort::RefusingPort() { socket_ = BindFreeLoopbackPort(&port_); }

RefusingPort::~RefusingPort() {
  if (socket_ >= 0) close(socket_);
}
