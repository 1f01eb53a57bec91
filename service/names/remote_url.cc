#include "service/names/remote_url.h"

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

bool Has(CURLU* handle, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(handle, part, &text, 0) != CURLUE_OK) return false;
  curl_free(text);
  return true;
}

// The URL as libcurl reads it, less its login. Built from the parsed parts rather than cut
// out of the text: libcurl takes one to three slashes after the scheme, and a search of the
// text for "://" would miss the login of every spelling but one.
HRESULT ShownUrl(CURLU* handle, std::string_view url, std::string* shown) {
  if (!Has(handle, CURLUPART_USER) && !Has(handle, CURLUPART_PASSWORD)) {
    *shown = std::string(url);
    return S_OK;
  }
  for (CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD}) {
    if (curl_url_set(handle, part, nullptr, 0) != CURLUE_OK) return E_OUTOFMEMORY;
  }
  *shown = Part(handle, CURLUPART_URL);
  return shown->empty() ? E_OUTOFMEMORY : S_OK;
}

HRESULT Refuse(HRESULT code, std::string text, std::string* why) {
  if (why != nullptr) *why = std::move(text);
  return code;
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

HRESULT ParseRemoteUrl(std::string_view url, RemoteUrl* parsed, std::string* why) {
  *parsed = RemoteUrl();
  if (why != nullptr) why->clear();
  if (url.size() > kMaxRemoteUrlBytes) {
    return Refuse(BG_E_STRING_TOO_LONG,
                  "it is " + std::to_string(url.size()) + " bytes long, past the limit of " +
                      std::to_string(kMaxRemoteUrlBytes),
                  why);
  }
  if (url.empty()) return Refuse(E_INVALIDARG, "it is empty", why);
  if (url.find('\0') != std::string_view::npos) {
    return Refuse(E_INVALIDARG, "it holds a NUL character", why);
  }
  UrlHandle handle(curl_url());
  if (!handle) return E_OUTOFMEMORY;
  std::string text(url);
  // No guessing of a scheme, and no quiet repair of spaces or other illegal characters.
  if (CURLUcode code = curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0);
      code != CURLUE_OK) {
    if (code == CURLUE_OUT_OF_MEMORY) return E_OUTOFMEMORY;
    return Refuse(E_INVALIDARG,
                  std::string("it is not a well-formed URL (") + curl_url_strerror(code) + ")",
                  why);
  }
  RemoteUrl result;
  result.scheme = Part(handle.get(), CURLUPART_SCHEME);
  for (char& c : result.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (result.scheme != "http" && result.scheme != "https" && result.scheme != "file") {
    return Refuse(E_INVALIDARG,
                  "its scheme \"" + result.scheme + "\" is none of http, https and file", why);
  }
  if (result.scheme == "file") {
    std::string host = Part(handle.get(), CURLUPART_HOST);
    if (!host.empty() && host != "localhost") {
      return Refuse(E_INVALIDARG,
                    "a file URL must name a file on this computer, not on \"" + host + "\"", why);
    }
    result.path = Part(handle.get(), CURLUPART_PATH, CURLU_URLDECODE);
    if (result.path.empty() || result.path[0] != '/' ||
        result.path.find('\0') != std::string::npos) {
      return Refuse(E_INVALIDARG, "its path is not an absolute path without NUL characters", why);
    }
  } else {
    result.host = Part(handle.get(), CURLUPART_HOST);
    if (result.host.empty()) return Refuse(E_INVALIDARG, "it names no host", why);
    result.path = Part(handle.get(), CURLUPART_PATH);
  }
  result.requested = text;
  if (std::ranges::any_of(result.host, [](char c) { return (c & 0x80) != 0; })) {
    std::string ascii;
    if (!AsciiHostName(result.host, &ascii) ||
        curl_url_set(handle.get(), CURLUPART_HOST, ascii.c_str(), 0) != CURLUE_OK) {
      return Refuse(E_INVALIDARG, "its host name is not a valid international domain name", why);
    }
    result.requested = Part(handle.get(), CURLUPART_URL);
    if (result.requested.empty()) return E_INVALIDARG;
    // What is shown keeps the host as the user wrote it.
    if (curl_url_set(handle.get(), CURLUPART_HOST, result.host.c_str(), 0) != CURLUE_OK) {
      return E_OUTOFMEMORY;
    }
  }
  if (HRESULT hr = ShownUrl(handle.get(), url, &result.shown); FAILED(hr)) return hr;
  *parsed = std::move(result);
  return S_OK;
}

std::string ProxyWithoutLogin(std::string_view proxy) {
  UrlHandle handle(curl_url());
  const std::string text(proxy);
  if (handle && text.find('\0') == std::string::npos &&
      curl_url_set(handle.get(), CURLUPART_URL, text.c_str(),
                   CURLU_NON_SUPPORT_SCHEME | CURLU_GUESS_SCHEME) == CURLUE_OK) {
    std::string shown;
    if (SUCCEEDED(ShownUrl(handle.get(), text, &shown))) return shown;
  }
  const std::size_t at = text.rfind('@');
  return at == std::string::npos ? text : text.substr(at + 1);
}
