// One transfer's callbacks from libcurl, for its head's lines and its body, and the URL helpers.
#include <curl/curl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>

#include "service/names/remote_url.h"
#include "service/transfer/http/curl_engine.h"
#include "service/transfer/http/http_outcome.h"

namespace curl_engine {

namespace {

// A slow body fills a batch only after many seconds; bytes held that long would neither show
// as progress nor survive the process's death, so a batch this old is written out unfilled.
constexpr Clock::duration kLongestUnwrittenSpell = Milliseconds(500);

static_assert(kLongestHeaderLineBytes == CURL_MAX_HTTP_HEADER,
              "the texts name libcurl's limit for a header line");

// The scheme a redirect from `base` to `location` leads to; empty when it is not a URL.
std::string RedirectScheme(const char* base, const std::string& location) {
  UrlHandle handle;
  if (base == nullptr || FAILED(handle.Parse(base)) || FAILED(handle.Parse(location))) return {};
  return handle.Get(UrlHandle::Part::kScheme);
}

// Whether a 206 answers for the version the bytes on disk belong to. Only its own validator
// can show that: a server that ignores If-Range sends the range of whatever version it has,
// and one that names no version on its 206 may be doing just that.
bool SameVersion(const std::string& validator, const HttpResponseHead& head) {
  if (IsStrongEntityTag(validator)) return head.entity_tag() == validator;
  return head.last_modified() == validator;
}

// A final status that brings no file. A 407 to a plain http request that went through a
// proxy is the proxy's own answer (an https request's goes to the tunnel, AttemptOutcome):
// the text names the proxy, which is where a login is missing, not the server behind it.
TransferOutcome StatusOutcomeOf(const Transfer& transfer, long status) {
  if (status == 407) {
    char* current = nullptr;
    curl_easy_getinfo(transfer.easy, CURLINFO_EFFECTIVE_URL, &current);
    const std::optional<UrlParts> effective = ParseUrl(current);
    if (effective && effective->scheme == "http") {
      if (const std::string proxy = ProxyInUse(transfer.proxy, effective->host); !proxy.empty()) {
        return ProxyStatusOutcome(status, ProxyAddress(proxy));
      }
    }
  }
  return HttpStatusOutcome(status, transfer.url().host);
}

}  // namespace

std::optional<UrlParts> ParseUrl(const char* url) {
  UrlHandle handle;
  if (url == nullptr || FAILED(handle.Parse(url))) return std::nullopt;
  return UrlParts{handle.Get(UrlHandle::Part::kScheme), handle.Get(UrlHandle::Part::kHost)};
}

std::string ProxyAddress(const std::string& proxy) {
  UrlHandle handle;
  if (FAILED(handle.Parse(proxy, UrlHandle::Syntax::kSchemeOptional))) return {};
  const std::string host = handle.Get(UrlHandle::Part::kHost);
  if (host.empty()) return {};
  std::string port = handle.Get(UrlHandle::Part::kPort);
  if (port.empty()) port = handle.Get(UrlHandle::Part::kScheme) == "https" ? "443" : "1080";
  return host + ":" + port;
}

std::string CurrentHost(const Transfer& transfer, const std::optional<UrlParts>& current) {
  long redirects = 0;
  curl_easy_getinfo(transfer.easy, CURLINFO_REDIRECT_COUNT, &redirects);
  return redirects > 0 && current ? current->host : transfer.url().host;
}

size_t CurlTransferEngine::OnHeaderLine(char* data, size_t size, size_t count, void* context) {
  Transfer& transfer = *static_cast<Transfer*>(context);
  const size_t bytes = size * count;
  if (transfer.stopped) return 0;
  transfer.last_activity = Clock::now();
  // Lines after the body has begun are trailers, which decide nothing.
  if (transfer.began || !transfer.head.AddLine(std::string_view(data, bytes))) return bytes;

  const int status = transfer.head.status();
  if (status < 300 || status >= 400 || transfer.head.location().empty()) return bytes;
  // libcurl is about to follow this redirect; each hop is checked here, so that the chain
  // never leaves http and https and, once on https, never goes back to plain http.
  char* current = nullptr;
  curl_easy_getinfo(transfer.easy, CURLINFO_EFFECTIVE_URL, &current);
  const std::optional<UrlParts> from = ParseUrl(current);
  const std::string host = CurrentHost(transfer, from);
  const std::string target = RedirectScheme(current, transfer.head.location());
  if (target.empty()) {
    transfer.verdict = TransportOutcome(TransportFailure::kRedirectInvalid, host);
  } else if (!IsHttpScheme(target)) {
    transfer.verdict = TransportOutcome(TransportFailure::kRedirectToUnsupportedScheme, host);
  } else if (from && from->scheme == "https" && target == "http") {
    transfer.verdict = TransportOutcome(TransportFailure::kRedirectToInsecure, host);
  } else {
    return bytes;
  }
  return 0;
}

bool CurlTransferEngine::BeginBody(Transfer& transfer) {
  const HttpResponseHead& head = transfer.head;
  long status = 0;
  curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);

  // Such a size would be stored, summed and reserved for; and libcurl, which cannot hold a
  // Content-Length past 63 bits, would read the body as one without a length.
  if ((status == 416 || (status >= 200 && status < 300)) && !head.oversized_size().empty()) {
    transfer.verdict = OversizedReplyOutcome(head.oversized_size(), transfer.url().host);
    return false;
  }
  if (status == 206) {
    const std::optional<ContentRange>& range = head.content_range();
    const UINT64 expected_first = transfer.ranged ? transfer.range_start : 0;
    if (!range || !range->satisfied || range->first != expected_first) {
      transfer.verdict = TransportOutcome(TransportFailure::kWrongRange, transfer.url().host);
      return false;
    }
    if (transfer.ranged && !SameVersion(transfer.range_validator, head)) {
      transfer.restart_from_zero = true;
      return false;
    }
    return PlaceBody(transfer, range->first, range->total, range->last + 1, head.Validator());
  }
  if (status == 416 && transfer.ranged) {
    // Nothing lies past the bytes on disk: the whole file when the reply names their count as
    // its total, for their version. A server that ignores If-Range says so of whatever
    // version it has, and one that names none may be doing just that.
    const std::optional<ContentRange>& range = head.content_range();
    const UINT64 filled = transfer.range_start;
    const bool names_the_count = range && !range->satisfied && range->total == filled;
    if (names_the_count && SameVersion(transfer.range_validator, head)) {
      if (PlaceBody(transfer, filled, filled, filled, transfer.range_validator)) {
        transfer.complete_already = true;
      }
    } else if (names_the_count && head.Validator().empty() && !transfer.stepped_back) {
      // A 416 without a validator (nginx sends none): the last byte on disk, asked for by
      // the version's validator, shows the version and the end at the cost of one byte.
      transfer.stepped_back = true;
      transfer.range_start = filled - 1;
      transfer.rest_to_ask = true;
    } else {
      transfer.restart_from_zero = true;
    }
    return false;
  }
  if (status >= 200 && status < 300) {
    curl_off_t length = -1;
    curl_easy_getinfo(transfer.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    const UINT64 total = length >= 0 ? static_cast<UINT64>(length) : BG_SIZE_UNKNOWN;
    return PlaceBody(transfer, 0, total, total, head.Validator());
  }
  transfer.verdict = StatusOutcomeOf(transfer, status);
  return false;
}

bool CurlTransferEngine::PlaceBody(Transfer& transfer, UINT64 offset, UINT64 total, UINT64 body_end,
                                   const std::string& validator) {
  // Whatever lies past the body's start is from an earlier attempt: the file holds exactly
  // what belongs to the version now arriving.
  if (ftruncate(transfer.request.fd, static_cast<off_t>(offset)) != 0) {
    transfer.verdict = LocalFileOutcome(errno, transfer.request.local_name);
    return false;
  }
  transfer.began = true;
  transfer.validator = validator;
  transfer.total = total;
  transfer.body_end = body_end;
  transfer.writer.Restart(
      offset, body_end != BG_SIZE_UNKNOWN ? std::optional<UINT64>(body_end) : std::nullopt);
  transfer.last_written = Clock::now();
  transfer.observer->OnStarted(offset, total, validator);
  return !transfer.stopped;
}

size_t CurlTransferEngine::OnBody(char* data, size_t size, size_t count, void* context) {
  Transfer& transfer = *static_cast<Transfer*>(context);
  const size_t bytes = size * count;
  if (transfer.stopped) return 0;
  if (!transfer.began && !BeginBody(transfer)) return 0;
  if (transfer.body_end != BG_SIZE_UNKNOWN &&
      bytes > transfer.body_end - transfer.writer.taken_end()) {
    transfer.verdict = TransportOutcome(TransportFailure::kMalformedResponse, transfer.url().host);
    return 0;
  }
  transfer.last_activity = Clock::now();
  const UINT64 written_before = transfer.writer.written_end();
  if (const int error = transfer.writer.Append(data, bytes); error != 0) {
    transfer.write_failed = true;
    transfer.verdict = LocalFileOutcome(error, transfer.request.local_name);
    return 0;
  }
  if (transfer.writer.written_end() != written_before) {
    transfer.last_written = transfer.last_activity;
    transfer.observer->OnProgress(transfer.writer.written_end());
  } else if (transfer.last_activity - transfer.last_written >= kLongestUnwrittenSpell) {
    transfer.last_written = transfer.last_activity;
    if (!FlushBody(transfer)) return 0;
    if (transfer.write_failed) return 0;
  }
  return bytes;
}

bool CurlTransferEngine::FlushBody(Transfer& transfer) {
  if (!transfer.began || transfer.write_failed) return true;
  const UINT64 written_before = transfer.writer.written_end();
  if (const int error = transfer.writer.Flush(); error != 0) {
    // The file cannot take the data: that needs fixing before anything else can help.
    transfer.write_failed = true;
    transfer.verdict = LocalFileOutcome(error, transfer.request.local_name);
    return true;
  }
  if (transfer.writer.written_end() != written_before) {
    transfer.observer->OnProgress(transfer.writer.written_end());
  }
  return !transfer.stopped;
}

}  // namespace curl_engine
