// The remote names the service accepts: http, https and file URLs. The one place that parses
// URLs; engines ask it for the parts they need.
#pragma once

#include <string>
#include <string_view>

#include "platform/com/hresult.h"

struct RemoteUrl {
  std::string scheme;  // lower case: "http", "https" or "file"
  std::string host;    // empty for file URLs
  // For file URLs the local path, percent-decoded; for the others the path as written.
  std::string path;
  // What may be shown and stored: the URL exactly as given when it has no login; else the URL
  // as parsed, rebuilt without its user name and password (for http and https libcurl
  // reads "user;x" as the user name: no login options are left behind).
  std::string shown;
  // What an engine asks for: the URL as given, credentials kept, with an international host
  // name in its ASCII (punycode) form, so that no library converts it by the locale's
  // character set. Never shown or stored.
  std::string requested;
};

// Longest URL accepted, in bytes of UTF-8.
inline constexpr std::size_t kMaxRemoteUrlBytes = 2200 * 3;

// Checks `url` (UTF-8). E_INVALIDARG for a malformed URL, a scheme other than http, https
// and file, a file URL naming another host, a host name that is not a valid international
// domain name or a path with a NUL; BG_E_STRING_TOO_LONG past the length limit. On failure
// *parsed is cleared and *why, when given, says what is wrong ("its scheme \"ftp\" is none
// of http, https and file") without quoting the URL: one that does not parse may hold a
// password that cannot be told apart from the rest.
HRESULT ParseRemoteUrl(std::string_view url, RemoteUrl* parsed, std::string* why = nullptr);

// A proxy as a proxy variable gives it ("host:port", maybe with a scheme and a login),
// without its user name and password, for keeping where a password may not go: exactly as
// given when it has none; else parsed as libcurl parses a proxy and rebuilt without them.
// One that does not parse loses all up to its last '@', where a login would end.
std::string ProxyWithoutLogin(std::string_view proxy);
