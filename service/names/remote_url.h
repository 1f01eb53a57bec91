// The remote names the service accepts: http, https and file URLs. The one place that parses
// URLs: a remote name is parsed once on its way to a transfer (ParseRemoteUrl) and engines get
// the parts; the URLs a transfer meets on the way (redirect targets, proxies) are taken apart
// with UrlHandle.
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

struct Curl_URL;  // libcurl's parsed URL; its header is seen by remote_url.cc alone

// One URL as libcurl's parser takes it apart, owned: the service's only wrapper of that parser,
// so that every URL is read by the same rules as the one libcurl then requests.
class UrlHandle {
 public:
  enum class Part { kUrl, kScheme, kUser, kPassword, kHost, kPort, kPath };
  enum class Syntax {
    kStrict,  // a scheme is required; nothing is guessed or repaired
    // Without a scheme the text is read as http; a scheme libcurl does not speak is taken
    // too. How libcurl reads a proxy setting.
    kSchemeOptional,
  };

  UrlHandle();  // when no memory is left, every Parse fails with E_OUTOFMEMORY
  ~UrlHandle();
  UrlHandle(const UrlHandle&) = delete;
  UrlHandle& operator=(const UrlHandle&) = delete;

  // Parses `url`; a relative one is resolved against the URL parsed before. S_OK,
  // E_OUTOFMEMORY, or E_INVALIDARG with *why (when given) set to libcurl's words for what is
  // wrong, which never quote the URL.
  HRESULT Parse(std::string_view url, Syntax syntax = Syntax::kStrict, std::string* why = nullptr);

  // A part of the URL parsed last, kUrl the whole of it as libcurl writes it; empty when the
  // part is absent. GetDecoded percent-decodes it.
  std::string Get(Part part) const;
  std::string GetDecoded(Part part) const;
  bool Has(Part part) const;

  // Replaces a part, or removes it. E_OUTOFMEMORY, or E_INVALIDARG when libcurl refuses the
  // value.
  HRESULT Replace(Part part, const std::string& value);
  HRESULT Remove(Part part);

 private:
  std::string Read(Part part, unsigned flags) const;

  Curl_URL* handle_;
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
