// The variables of a client's environment that a job carries from the client that resumed it:
// those that steer how it is transferred (the proxies as libcurl reads them and the
// certificate authorities as the curl tool reads them), so that it is transferred the same
// whichever process transfers it, and whatever that process's own environment holds; and
// those that its notify command line's program runs with (kProgramVariables), so that the
// program finds what the client would have (its home, its queue, its session), whichever
// process runs it.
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

// What a program needs to run as the client's user would run it: where the user's files and
// queue are (a notify program such as quillory-jobs opens the same store), how to find
// programs, the language, the desktop session for a notice. Named ones only: the rest of a
// client's environment may hold secrets, which the store must not keep.
inline constexpr std::array<std::string_view, 25> kProgramVariables = {
    "HOME",
    "PATH",
    "USER",
    "LOGNAME",
    "SHELL",
    "TMPDIR",
    "TZ",
    "LANG",
    "LANGUAGE",
    "LC_ALL",
    "LC_CTYPE",
    "LC_MESSAGES",
    "LC_NUMERIC",
    "LC_TIME",
    "LC_COLLATE",
    "XDG_STATE_HOME",
    "XDG_RUNTIME_DIR",
    "XDG_CONFIG_HOME",
    "XDG_DATA_HOME",
    "XDG_CACHE_HOME",
    "DISPLAY",
    "WAYLAND_DISPLAY",
    "XAUTHORITY",
    "DBUS_SESSION_BUS_ADDRESS",
    "QUILLORY_SERVICE_PROGRAM",
};

inline bool IsTransferVariable(std::string_view name) {
  for (std::string_view known : kTransferVariables) {
    if (known == name) return true;
  }
  return false;
}

// A variable that a job carries: a transfer's or its program's.
inline bool IsClientVariable(std::string_view name) {
  if (IsTransferVariable(name)) return true;
  for (std::string_view known : kProgramVariables) {
    if (known == name) return true;
  }
  return false;
}

struct ClientEnvironment {
  // The variables of kTransferVariables and kProgramVariables that were set and not empty,
  // by name; values as given, byte for byte.
  std::map<std::string, std::string, std::less<>> variables;

  // The value of `name`; empty when it was unset or empty, which libcurl treats alike.
  const std::string& Get(std::string_view name) const {
    static const std::string kUnset;
    auto found = variables.find(name);
    return found == variables.end() ? kUnset : found->second;
  }

  bool operator==(const ClientEnvironment&) const = default;
};
