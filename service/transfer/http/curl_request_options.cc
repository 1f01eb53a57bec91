// The options of a transfer's next request: what libcurl is told to ask for, and how.
#include <curl/curl.h>
#include <sys/stat.h>

#include <string>
#include <string_view>

#include "service/names/remote_url.h"
#include "service/transfer/http/curl_engine.h"
#include "service/transfer/http/http_outcome.h"

namespace curl_engine {

namespace {

// libcurl's receive buffer, and so the largest read from the socket: measured on 1 GiB from
// nginx on loopback, 128 KiB cost the service about 20% more CPU than this. The memory is per
// transfer, not per file size.
constexpr long kReceiveBufferBytes = 512 * 1024;

constexpr char kProtocols[] = "http,https";
constexpr char kUserAgent[] = "Quillory/" QUILLORY_VERSION;

// A client's variable (client_environment.h); nullptr when it was unset or empty, as libcurl
// reads one.
const char* EnvironmentValue(const TransferRequest& request, std::string_view name) {
  const std::string& value = request.environment.Get(name);
  return value.empty() ? nullptr : value.c_str();
}

// Whether `url` (a proxy's as a proxy variable gives it, with `syntax`) carries a login.
bool CarriesLogin(const std::string& url, UrlHandle::Syntax syntax) {
  UrlHandle handle;
  return SUCCEEDED(handle.Parse(url, syntax)) &&
         (handle.Has(UrlHandle::Part::kUser) || handle.Has(UrlHandle::Part::kPassword));
}

}  // namespace

bool CurlTransferEngine::Configure(Transfer& transfer, bool allow_range) {
  const TransferRequest& request = transfer.request;
  CURL* easy = transfer.easy;
  curl_easy_reset(easy);
  curl_slist_free_all(transfer.header_list);
  transfer.header_list = nullptr;
  transfer.head = HttpResponseHead();
  transfer.began = false;
  transfer.validator.clear();
  transfer.restart_from_zero = false;
  transfer.rest_to_ask = false;
  transfer.complete_already = false;
  transfer.verdict.reset();

  // A range is asked for only when the bytes on disk can be proven to be of the version the
  // server still has, and are really there.
  struct stat status {};
  transfer.ranged = allow_range && transfer.range_start > 0 && !transfer.range_validator.empty() &&
                    fstat(request.fd, &status) == 0 &&
                    static_cast<UINT64>(status.st_size) >= transfer.range_start;

  bool ok = true;
  const auto set = [&ok](CURLcode result) { ok = ok && result == CURLE_OK; };
  set(curl_easy_setopt(easy, CURLOPT_URL, transfer.url().requested.c_str()));
  set(curl_easy_setopt(easy, CURLOPT_PRIVATE, &transfer));
  set(curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, kProtocols));
  set(curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, kProtocols));
  set(curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L));
  set(curl_easy_setopt(easy, CURLOPT_MAXREDIRS, static_cast<long>(kMaximumRedirects)));
  set(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L));
  set(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L));
  set(curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L));
  set(curl_easy_setopt(easy, CURLOPT_USERAGENT, kUserAgent));
  set(curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBufferBytes));
  set(curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
  set(curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &CurlTransferEngine::OnHeaderLine));
  set(curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer));
  set(curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &CurlTransferEngine::OnBody));
  set(curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer));

  // The certificate authorities to trust, from the client's variables that the curl tool
  // reads, in its order: a bundle named by CURL_CA_BUNDLE; else a folder of hashed
  // certificates named by SSL_CERT_DIR and a bundle named by SSL_CERT_FILE. Unset, the
  // system's store serves.
  if (const char* bundle = EnvironmentValue(request, "CURL_CA_BUNDLE")) {
    set(curl_easy_setopt(easy, CURLOPT_CAINFO, bundle));
  } else {
    if (const char* folder = EnvironmentValue(request, "SSL_CERT_DIR")) {
      set(curl_easy_setopt(easy, CURLOPT_CAPATH, folder));
    }
    if (const char* file = EnvironmentValue(request, "SSL_CERT_FILE")) {
      set(curl_easy_setopt(easy, CURLOPT_CAINFO, file));
    }
  }

  // Always set, so that libcurl never reads the variables of this process: an empty proxy
  // is none, an empty no_proxy list bypasses nothing. The client's variables are chosen for
  // the URL's scheme; a redirect to the other of http and https keeps that proxy.
  transfer.proxy = ChooseProxy(request.proxy_usage, transfer.url().scheme, request.proxy_list,
                               request.proxy_bypass_list, request.environment);
  const ProxyChoice& proxy = transfer.proxy;
  if (proxy.source == ProxyChoice::Source::kNone) {
    set(curl_easy_setopt(easy, CURLOPT_PROXY, ""));
    set(curl_easy_setopt(easy, CURLOPT_NOPROXY, "*"));
  } else {
    set(curl_easy_setopt(easy, CURLOPT_PROXY, proxy.proxy.c_str()));
    set(curl_easy_setopt(easy, CURLOPT_NOPROXY, proxy.no_proxy.c_str()));
  }
  // A connection that logged in is closed after its transfer rather than kept for another:
  // libcurl's cache of connections would hold the login long after its job has ended.
  if (CarriesLogin(transfer.url().requested, UrlHandle::Syntax::kStrict) ||
      (!proxy.proxy.empty() && CarriesLogin(proxy.proxy, UrlHandle::Syntax::kSchemeOptional))) {
    set(curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L));
  }

  for (const std::string& header : request.headers) {
    if (header.empty()) continue;
    curl_slist* list = curl_slist_append(transfer.header_list, header.c_str());
    if (list == nullptr) return false;
    transfer.header_list = list;
  }
  if (transfer.ranged) {
    const std::string range = std::to_string(transfer.range_start) + "-";
    set(curl_easy_setopt(easy, CURLOPT_RANGE, range.c_str()));
    const std::string if_range = "If-Range: " + transfer.range_validator;
    curl_slist* list = curl_slist_append(transfer.header_list, if_range.c_str());
    if (list == nullptr) return false;
    transfer.header_list = list;
  }
  set(curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer.header_list));
  return ok;
}

}  // namespace curl_engine
