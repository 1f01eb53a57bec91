#include "service/names/remote_url.h"

#include <curl/curl.h>
#include <idn2.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "platform/bits.h"

namespace {

CURLUPart CurlPart(UrlHandle::Part part) {
  switch (part) {
    case UrlHandle::Part::kUrl:
      return CURLUPART_URL;
    case UrlHandle::Part::kScheme:
      return CURLUPART_SCHEME;
    case UrlHandle::Part::kUser:
      return CURLUPART_USER;
    case UrlHandle::Part::kPassword:
      return CURLUPART_PASSWORD;
    case UrlHandle::Part::kHost:
      return CURLUPART_HOST;
    case UrlHandle::Part::kPort:
      return CURLUPART_PORT;
    case UrlHandle::Part::kPath:
      return CURLUPART_PATH;
  }
  return CURLUPART_URL;
}

HRESULT FromCurl(CURLUcode code) {
  if (code == CURLUE_OK) return S_OK;
  return code == CURLUE_OUT_OF_MEMORY ? E_OUTOFMEMORY : E_INVALIDARG;
}

// The URL as libcurl reads it, less its login. Built from the parsed parts rather than cut
// out of the text: libcurl takes one to three slashes after the scheme, and a search of the
// text for "://" would miss the login of every spelling but one.
HRESULT ShownUrl(UrlHandle& handle, std::string_view url, std::string* shown) {
  if (!handle.Has(UrlHandle::Part::kUser) && !handle.Has(UrlHandle::Part::kPassword)) {
    *shown = std::string(url);
    return S_OK;
  }
  for (UrlHandle::Part part : {UrlHandle::Part::kUser, UrlHandle::Part::kPassword}) {
    if (FAILED(handle.Remove(part))) return E_OUTOFMEMORY;
  }
  *shown = handle.Get(UrlHandle::Part::kUrl);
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

UrlHandle::UrlHandle() : handle_(curl_url()) {}

UrlHandle::~UrlHandle() { curl_url_cleanup(handle_); }

HRESULT UrlHandle::Parse(std::string_view url, Syntax syntax, std::string* why) {
  if (handle_ == nullptr) return E_OUTOFMEMORY;
  // A copy: libcurl reads up to a terminator.
  std::string text(url);
  unsigned flags = 0;
  if (syntax == Syntax::kSchemeOptional) {
    // As libcurl reads a proxy setting: without a scheme it is an http proxy (libcurl's own
    // default scheme for URLs would be https).
    if (text.find("://") == std::string::npos) text = "http://" + text;
    flags = CURLU_NON_SUPPORT_SCHEME;
  }
  const CURLUcode code = curl_url_set(handle_, CURLUPART_URL, text.c_str(), flags);
  if (code != CURLUE_OK && code != CURLUE_OUT_OF_MEMORY && why != nullptr) {
    *why = curl_url_strerror(code);
  }
  return FromCurl(code);
}

std::string UrlHandle::Read(Part part, unsigned flags) const {
  char* text = nullptr;
  if (handle_ == nullptr || curl_url_get(handle_, CurlPart(part), &text, flags) != CURLUE_OK) {
    return {};
  }
  std::string value = text == nullptr ? std::string() : std::string(text);
  curl_free(text);
  return value;
}

std::string UrlHandle::Get(Part part) const { return Read(part, 0); }

std::string UrlHandle::GetDecoded(Part part) const { return Read(part, CURLU_URLDECODE); }

bool UrlHandle::Has(Part part) const {
  char* text = nullptr;
  if (handle_ == nullptr || curl_url_get(handle_, CurlPart(part), &text, 0) != CURLUE_OK) {
    return false;
  }
  curl_free(text);
  return true;
}

HRESULT UrlHandle::Replace(Part part, const std::string& value) {
  if (handle_ == nullptr) return E_OUTOFMEMORY;
  return FromCurl(curl_url_set(handle_, CurlPart(part), value.c_str(), 0));
}

HRESULT UrlHandle::Remove(Part part) {
  if (handle_ == nullptr) return E_OUTOFMEMORY;
  return FromCurl(curl_url_set(handle_, CurlPart(part), nullptr, 0));
}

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
  UrlHandle handle;
  using Part = UrlHandle::Part;
  // No guessing of a scheme, and no quiet repair of spaces or other illegal characters.
  std::string reason;
  if (HRESULT hr = handle.Parse(url, UrlHandle::Syntax::kStrict, &reason); FAILED(hr)) {
    if (hr == E_OUTOFMEMORY) return hr;
    return Refuse(E_INVALIDARG, "it is not a well-formed URL (" + reason + ")", why);
  }
  RemoteUrl result;
  result.scheme = handle.Get(Part::kScheme);
  for (char& c : result.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (result.scheme != "http" && result.scheme != "https" && result.scheme != "file") {
    return Refuse(E_INVALIDARG,
                  "its scheme \"" + result.scheme + "\" is none of http, https and file", why);
  }
  if (result.scheme == "file") {
    std::string host = handle.Get(Part::kHost);
    if (!host.empty() && host != "localhost") {
      return Refuse(E_INVALIDARG,
                    "a file URL must name a file on this computer, not on \"" + host + "\"", why);
    }
    result.path = handle.GetDecoded(Part::kPath);
    if (result.path.empty() || result.path[0] != '/' ||
        result.path.find('\0') != std::string::npos) {
      return Refuse(E_INVALIDARG, "its path is not an absolute path without NUL characters", why);
    }
  } else {
    result.host = handle.Get(Part::kHost);
    if (result.host.empty()) return Refuse(E_INVALIDARG, "it names no host", why);
    result.path = handle.Get(Part::kPath);
  }
  result.requested = std::string(url);
  if (std::ranges::any_of(result.host, [](char c) { return (c & 0x80) != 0; })) {
    std::string ascii;
    if (!AsciiHostName(result.host, &ascii) || FAILED(handle.Replace(Part::kHost, ascii))) {
      return Refuse(E_INVALIDARG, "its host name is not a valid international domain name", why);
    }
    result.requested = handle.Get(Part::kUrl);
    if (result.requested.empty()) return E_INVALIDARG;
    // What is shown keeps the host as the user wrote it.
    if (FAILED(handle.Replace(Part::kHost, result.host))) return E_OUTOFMEMORY;
  }
  if (HRESULT hr = ShownUrl(handle, url, &result.shown); FAILED(hr)) return hr;
  *parsed = std::move(result);
  return S_OK;
}

std::string ProxyWithoutLogin(std::string_view proxy) {
  UrlHandle handle;
  const std::string text(proxy);
  if (text.find('\0') == std::string::npos &&
      SUCCEEDED(handle.Parse(text, UrlHandle::Syntax::kSchemeOptional))) {
    std::string shown;
    if (SUCCEEDED(ShownUrl(handle, text, &shown))) return shown;
  }
  const std::size_t at = text.rfind('@');
  return at == std::string::npos ? text : text.substr(at + 1);
}
