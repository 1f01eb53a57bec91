#include "service/remote_url.h"

#include <curl/curl.h>
#include <idn2.h>

#include <algorithm>
#include <memory>

#include "platform/bits.h"

namespace {

struct UrlHandleDeleter {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
struct CurlTextDeleter {
  void operator()(char* text) const { curl_free(text); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlHandleDeleter>;
using CurlText = std::unique_ptr<char, CurlTextDeleter>;

// A part of the parsed URL; empty when it is absent.
std::string Part(CURLU* handle, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(handle, part, &text, flags) != CURLUE_OK) return {};
  CurlText owned(text);
  return text == nullptr ? std::string() : std::string(text);
}

// Drops "user:password@" from the authority, leaving the rest as written.
std::string DropUserPart(std::string_view url) {
  std::size_t authority = url.find("://");
  if (authority == std::string_view::npos) return std::string(url);
  authority += 3;
  std::size_t end = url.find_first_of("/?#", authority);
  std::string_view host_part =
      url.substr(authority, end == std::string_view::npos ? url.npos : end - authority);
  std::size_t at = host_part.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, authority)) + std::string(url.substr(authority + at + 1));
}

// The ASCII form of a host name; false when it is not a valid international domain name.
// libcurl would convert it from the locale's character set, which is ASCII in a program that
// never sets a locale; the name is UTF-8 whatever the locale. The same rules as libcurl's:
// those of today (non-transitional), else those of older names (transitional).
bool AsciiHostName(const std::string& host, std::string* ascii) {
  const auto* name = reinterpret_cast<const uint8_t*>(host.c_str());
  char* converted = nullptr;
  int result = idn2_lookup_u8(name, reinterpret_cast<uint8_t**>(&converted),
                              IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  if (result != IDN2_OK) {
    result = idn2_lookup_u8(name, reinterpret_cast<uint8_t**>(&converted), IDN2_TRANSITIONAL);
  }
  if (result != IDN2_OK) return false;
  *ascii = converted;
  idn2_free(converted);
  return true;
}

}  // namespace

HRESULT ParseRemoteUrl(std::string_view url, RemoteUrl* parsed) {
  *parsed = RemoteUrl();
  if (url.size() > kMaxRemoteUrlBytes) return BG_E_STRING_TOO_LONG;
  if (url.empty() || url.find('\0') != std::string_view::npos) return E_INVALIDARG;
  UrlHandle handle(curl_url());
  if (!handle) return E_OUTOFMEMORY;
  std::string text(url);
  // No guessing of a scheme, and no quiet repair of spaces or other illegal characters.
  if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
    return E_INVALIDARG;
  }
  RemoteUrl result;
  result.scheme = Part(handle.get(), CURLUPART_SCHEME);
  for (char& c : result.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (result.scheme != "http" && result.scheme != "https" && result.scheme != "file") {
    return E_INVALIDARG;
  }
  if (result.scheme == "file") {
    std::string host = Part(handle.get(), CURLUPART_HOST);
    if (!host.empty() && host != "localhost") return E_INVALIDARG;
    result.path = Part(handle.get(), CURLUPART_PATH, CURLU_URLDECODE);
    if (result.path.empty() || result.path[0] != '/' ||
        result.path.find('\0') != std::string::npos) {
      return E_INVALIDARG;
    }
  } else {
    result.host = Part(handle.get(), CURLUPART_HOST);
    if (result.host.empty()) return E_INVALIDARG;
    result.path = Part(handle.get(), CURLUPART_PATH);
  }
  result.shown = DropUserPart(url);
  result.requested = text;
  if (std::ranges::any_of(result.host, [](char c) { return (c & 0x80) != 0; })) {
    std::string ascii;
    if (!AsciiHostName(result.host, &ascii) ||
        curl_url_set(handle.get(), CURLUPART_HOST, ascii.c_str(), 0) != CURLUE_OK) {
      return E_INVALIDARG;
    }
    result.requested = Part(handle.get(), CURLUPART_URL);
    if (result.requested.empty()) return E_INVALIDARG;
  }
  *parsed = std::move(result);
  return S_OK;
}
