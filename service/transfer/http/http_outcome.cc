#include "service/transfer/http/http_outcome.h"

#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>

namespace {

constexpr std::string_view kHttp = "http";

std::string Server(std::string_view host) {
  if (host.empty()) return "the server";
  return std::string(host);
}

std::string Proxy(std::string_view address) {
  if (address.empty()) return "the proxy";
  return "the proxy " + std::string(address);
}

TransferOutcome Http(HRESULT code, BG_ERROR_CONTEXT context, bool transient, std::string detail) {
  return TransferFailed(code, context, transient, kHttp, std::move(detail));
}

// The connection, not the file: a name that did not resolve, a connection that broke, a TLS
// handshake or certificate. The wrapped ERROR_WINHTTP_* codes are what callers test for.
TransferOutcome Transport(std::uint32_t code, bool transient, std::string detail) {
  return Http(HRESULT_FROM_WIN32(code), BG_ERROR_CONTEXT_GENERAL_TRANSPORT, transient,
              std::move(detail));
}

// The server was reached and what it answered carries no file: a status, a redirect refused,
// a reply that is not one.
TransferOutcome Remote(HRESULT code, bool transient, std::string detail) {
  return Http(code, BG_ERROR_CONTEXT_REMOTE_FILE, transient, std::move(detail));
}

// The reason phrases of RFC 9110 and of the registry's common extensions, for the texts: a
// server's own phrase is not shown, since it may say anything in any language and encoding.
std::string_view StatusName(long status) {
  switch (status) {
    case 300:
      return "Multiple Choices";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Content Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 421:
      return "Misdirected Request";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 507:
      return "Insufficient Storage";
    case 511:
      return "Network Authentication Required";
    default:
      return {};
  }
}

}  // namespace

BodyEnd JudgeBodyEnd(UINT64 filled, UINT64 body_end, UINT64 total) {
  // A body without a length (a 200 that ran until the connection closed, or its chunks
  // ended) is the whole file: nothing else would say where the file ends.
  if (body_end == BG_SIZE_UNKNOWN) return BodyEnd::kWholeFile;
  if (filled < body_end) return BodyEnd::kBrokenOff;
  // Only a known total proves that a part ends the file: a 206 that gives "*" for it, or
  // ends before it, leaves the rest to a request from where it ended.
  return filled == total ? BodyEnd::kWholeFile : BodyEnd::kRestToAsk;
}

TransferOutcome HttpSuccessOutcome() { return TransferSucceeded(kHttp); }

namespace {

// `who` ("example.org", "the proxy 127.0.0.1:3128") answered with `status`.
TransferOutcome StatusOutcome(std::string who, long status) {
  std::string detail = std::move(who) + " answered with HTTP status " + std::to_string(status);
  if (const std::string_view name = StatusName(status); !name.empty()) {
    detail += " (" + std::string(name) + ")";
  }
  // Below 400 the status is no error of its own (a 304, a redirect without a Location for
  // libcurl to follow), but it brings no file either: the text says so.
  if (status < 400) detail += ", which does not deliver the file";
  detail += ".";
  // A server that timed out waiting for us (408), asks us to slow down (429) or fails on its
  // own side (5xx) may well answer the same request later; any other status is about the
  // request itself, which a retry would only repeat.
  const bool transient = status == 408 || status == 429 || status >= 500;
  // The code carries the status in its low bits; only three-digit statuses have one of their
  // own, and anything else a server sends gets the one for no status (0).
  const std::uint32_t code = status > 0 && status < 1000 ? static_cast<std::uint32_t>(status) : 0;
  return Remote(BgHttpError(code), transient, std::move(detail));
}

}  // namespace

TransferOutcome HttpStatusOutcome(long status, std::string_view host) {
  return StatusOutcome(Server(host), status);
}

TransferOutcome ProxyStatusOutcome(long status, std::string_view address) {
  return StatusOutcome(Proxy(address), status);
}

TransferOutcome TransportOutcome(TransportFailure failure, std::string_view host,
                                 std::string_view library_text) {
  const std::string server = Server(host);
  // Transient or not is the question a caller's retry hangs on: the network and the server's
  // load change by themselves; a certificate, a redirect chain or a URL only when someone
  // fixes them, and a retry would meet the same refusal.
  switch (failure) {
    case TransportFailure::kInvalidUrl:
      return Remote(E_INVALIDARG, false, "The remote name is not a valid http or https address.");
    case TransportFailure::kNameNotResolved:
      return Transport(ERROR_WINHTTP_NAME_NOT_RESOLVED, true,
                       "The host name " + server + " could not be resolved.");
    case TransportFailure::kProxyNameNotResolved:
      return Transport(ERROR_WINHTTP_NAME_NOT_RESOLVED, true,
                       "The host name of " + Proxy(host) + " could not be resolved.");
    case TransportFailure::kCannotConnect:
      return Transport(ERROR_WINHTTP_CANNOT_CONNECT, true,
                       "No connection could be made to " + server + ".");
    case TransportFailure::kProxyCannotConnect:
      return Transport(ERROR_WINHTTP_CANNOT_CONNECT, true,
                       "No connection could be made to " + Proxy(host) + ".");
    case TransportFailure::kConnectionLost:
      return Transport(ERROR_WINHTTP_CONNECTION_ERROR, true,
                       "The connection to " + server + " broke off before the file was complete.");
    case TransportFailure::kTimedOut:
      return Transport(ERROR_WINHTTP_TIMEOUT, true,
                       "No data came from " + server + " for too long.");
    // A handshake that broke off is most often the network's doing or a server mid-restart;
    // the certificate cases below are a verdict on who the server is, and stay one.
    case TransportFailure::kSecureChannel:
      return Transport(ERROR_WINHTTP_SECURE_CHANNEL_ERROR, true,
                       "A secure connection to " + server + " could not be set up.");
    case TransportFailure::kCertificateUntrusted:
      return Transport(ERROR_WINHTTP_SECURE_INVALID_CA, false,
                       "The certificate of " + server +
                           " is not issued by a certificate authority this system trusts.");
    case TransportFailure::kCertificateNameMismatch:
      return Transport(ERROR_WINHTTP_SECURE_CERT_CN_INVALID, false,
                       "The certificate presented by " + server + " is not valid for that name.");
    case TransportFailure::kCertificateDate:
      return Transport(ERROR_WINHTTP_SECURE_CERT_DATE_INVALID, false,
                       "The certificate of " + server + " has expired or is not yet valid.");
    case TransportFailure::kCertificateRevoked:
      return Transport(ERROR_WINHTTP_SECURE_CERT_REVOKED, false,
                       "The certificate of " + server + " has been revoked.");
    case TransportFailure::kCertificateInvalid:
      return Transport(ERROR_WINHTTP_SECURE_FAILURE, false,
                       "The certificate of " + server + " could not be verified.");
    // Redirects are the server's answer, so their refusals are in the remote-file context.
    case TransportFailure::kRedirectToInsecure:
      return Remote(HRESULT_FROM_WIN32(ERROR_WINHTTP_REDIRECT_FAILED), false,
                    server +
                        " redirected the request from https to plain http; the redirect "
                        "was refused.");
    case TransportFailure::kRedirectToUnsupportedScheme:
      return Remote(HRESULT_FROM_WIN32(ERROR_WINHTTP_REDIRECT_FAILED), false,
                    server +
                        " redirected the request to an address that is not http or "
                        "https; the redirect was refused.");
    case TransportFailure::kRedirectInvalid:
      return Remote(HRESULT_FROM_WIN32(ERROR_WINHTTP_REDIRECT_FAILED), false,
                    server + " redirected the request to an address that is not valid.");
    case TransportFailure::kTooManyRedirects:
      return Remote(
          HRESULT_FROM_WIN32(ERROR_WINHTTP_REDIRECT_FAILED), false,
          "The request was redirected more than " + std::to_string(kMaximumRedirects) + " times.");
    // A reply that cannot be read, or is not HTTP at all, may come from a proxy or a server in
    // trouble as well as from the wrong kind of server; which one cannot be told from here, so
    // a retry gets its chance.
    case TransportFailure::kMalformedResponse:
      return Remote(HRESULT_FROM_WIN32(ERROR_WINHTTP_INVALID_SERVER_RESPONSE), true,
                    "The reply of " + server + " could not be understood.");
    case TransportFailure::kNotHttp:
      return Remote(HRESULT_FROM_WIN32(ERROR_WINHTTP_INVALID_SERVER_RESPONSE), true,
                    "The reply of " + server +
                        " is not HTTP; the address may lead to a server of another kind.");
    case TransportFailure::kHeaderLineTooLong:
      return Remote(HRESULT_FROM_WIN32(ERROR_WINHTTP_INVALID_SERVER_RESPONSE), true,
                    "The reply of " + server + " has a header line longer than the " +
                        std::to_string(kLongestHeaderLineBytes / 1024) + " KiB accepted.");
    // A server that sends another range than the one asked for would send it again: a retry
    // cannot help, and taking the bytes could mix two versions in the file.
    case TransportFailure::kWrongRange:
      return Remote(BG_E_INVALID_SERVER_RESPONSE, false,
                    server + " sent a different part of the file than the one asked for.");
    // A part came that does not end the file, and the rest could not be had: the part names
    // no version to ask for its rest by, or the server, asked for it, neither sent it nor
    // showed that the file ends there. Another attempt may meet a server that does.
    case TransportFailure::kRestUnavailable:
      return Remote(HRESULT_FROM_WIN32(ERROR_WINHTTP_INVALID_SERVER_RESPONSE), true,
                    server + " sent part of the file but not its end, and the rest could not " +
                        "be asked for.");
    case TransportFailure::kOutOfMemory:
      return Http(E_OUTOFMEMORY, BG_ERROR_CONTEXT_GENERAL_TRANSPORT, true,
                  "The transfer ran out of memory.");
    case TransportFailure::kOther:
      break;
  }
  // A failure we have no name for: the library's words say what it was, and it is taken as
  // transient, since a fatal verdict on a cause we do not know would end a job for good on
  // what may be a passing fault.
  std::string detail = "The transfer from " + server + " failed";
  if (!library_text.empty()) detail += ": " + std::string(library_text);
  detail += ".";
  return Http(E_FAIL, BG_ERROR_CONTEXT_GENERAL_TRANSPORT, true, std::move(detail));
}

TransferOutcome OversizedReplyOutcome(std::string_view declared, std::string_view host) {
  // As for any reply that cannot be understood: a server or proxy in trouble may send a sound
  // one later.
  return Remote(HRESULT_FROM_WIN32(ERROR_WINHTTP_INVALID_SERVER_RESPONSE), true,
                "The reply of " + Server(host) + " declares a size of " + std::string(declared) +
                    " bytes, more than a file can hold.");
}

TransferOutcome LocalFileOutcome(int error_number, std::string_view local_name) {
  // The errors a user can act on get their own code and words; the rest are named by number,
  // which is still more than E_FAIL alone says.
  HRESULT code = E_FAIL;
  std::string cause;
  switch (error_number) {
    case ENOSPC:
    case EDQUOT:
      code = HRESULT_FROM_WIN32(ERROR_DISK_FULL);
      cause = "the disk is full";
      break;
    case EROFS:
      code = HRESULT_FROM_WIN32(ERROR_WRITE_PROTECT);
      cause = "the volume is read-only";
      break;
    case EACCES:
    case EPERM:
      code = E_ACCESSDENIED;
      cause = "permission was denied";
      break;
    case EBADF:
      code = E_HANDLE;
      cause = "the file is not open for writing";
      break;
    case EIO:
      code = HRESULT_FROM_WIN32(ERROR_IO_DEVICE);
      cause = "the device reported an input/output error";
      break;
    default:
      cause = "system error " + std::to_string(error_number);
      break;
  }
  return LocalFileFailure(code,
                          "The downloaded data could not be written to the temporary "
                          "file for " +
                              std::string(local_name) + ": " + cause + ".");
}

TransferOutcome DetachedFolderOutcome(std::string_view local_name) {
  const std::string_view folder = local_name.substr(0, local_name.rfind('/'));
  return LocalFileFailure(HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND),
                          "The folder " + std::string(folder) + " of " + std::string(local_name) +
                              " left the file system that the download went to (it was "
                              "unmounted, or another was mounted over it); the temporary file "
                              "stays there, out of reach.");
}

TransferOutcome DeletedTemporaryFileOutcome(std::string_view local_name, bool folder_gone) {
  // Named for what is gone, so that the text says what the user must recreate: the folder,
  // or only the file (which the next attempt makes again).
  if (folder_gone) {
    return LocalFileFailure(
        HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND),
        "The folder of " + std::string(local_name) +
            " was deleted during the download, and the temporary file with it.");
  }
  return LocalFileFailure(
      HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND),
      "The temporary file for " + std::string(local_name) + " was deleted during the download.");
}
