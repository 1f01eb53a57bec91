// The variables of a client's environment that steer how its jobs are transferred: the
// proxies as libcurl reads them and the certificate authorities as the curl tool reads them.
// A job carries those of the client that resumed it, so that it is transferred the same
// whichever process transfers it, and whatever that process's own environment holds.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <string>
#include <string_view>

// The variables a transfer reads. HTTP_PROXY is not among them: whoever sends a CGI program a
// "Proxy:" header may set it, so libcurl never reads it.
inline constexpr std::array<std::string_view, 10> kTransferVariables = {
    "http_proxy", "https_proxy", "HTTPS_PROXY",    "all_proxy",     "ALL_PROXY",
    "no_proxy",   "NO_PROXY",    "CURL_CA_BUNDLE", "SSL_CERT_FILE", "SSL_CERT_DIR",
};

inline bool IsTransferVariable(std::string_view name) {
  for (std::string_view known : kTransferVariables) {
    if (known == name) return true;
  }
  return false;
}

struct ClientEnvironment {
  // The variables of kTransferVariables that were set and not empty, by name; values as
  // given, byte for byte.
  std::map<std::string, std::string, std::less<>> variables;

  // The value of `name`; empty when it was unset or empty, which libcurl treats alike.
  const std::string& Get(std::string_view name) const {
    static const std::string kUnset;
    auto found = variables.find(name);
    return found == variables.end() ? kUnset : found->second;
  }

  bool operator==(const ClientEnvironment&) const = default;
};
