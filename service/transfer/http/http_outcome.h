// How a failed HTTP or HTTPS transfer is reported: its result code, context, whether a retry
// may help, and a sentence of our own. Nothing here sees a URL, so no text can carry the
// credentials of one; a host name is the most a text names.
#pragma once

#include <cstddef>
#include <string_view>

#include "service/transfer/transfer_outcome.h"

// Transport failures, in the terms the service reports them, whatever library met them.
enum class TransportFailure {
  kInvalidUrl,
  kNameNotResolved,
  kProxyNameNotResolved,
  kCannotConnect,
  kProxyCannotConnect,
  kConnectionLost,
  kTimedOut,
  kSecureChannel,
  kCertificateUntrusted,
  kCertificateNameMismatch,
  kCertificateDate,
  kCertificateRevoked,
  kCertificateInvalid,
  kRedirectToInsecure,
  kRedirectToUnsupportedScheme,
  kRedirectInvalid,
  kTooManyRedirects,
  kMalformedResponse,
  kNotHttp,
  kHeaderLineTooLong,
  kWrongRange,
  kRestUnavailable,
  kOutOfMemory,
  kOther,
};

// The most redirects one request follows; the next one fails with kTooManyRedirects.
inline constexpr int kMaximumRedirects = 10;

// The longest header line a reply may have; a longer one fails with kHeaderLineTooLong.
inline constexpr std::size_t kLongestHeaderLineBytes = 100 * 1024;

// What a response whose body ended as its framing says proves of the file. The file holds
// `filled` bytes of one version; the response's body was to end at `body_end` in a file of
// `total` bytes, either BG_SIZE_UNKNOWN when the response did not say.
enum class BodyEnd {
  kWholeFile,  // the body ran to the file's end, or to its own end when it named none
  kRestToAsk,  // a part ended where the file goes on, or may: the rest is to be asked for
  kBrokenOff,  // the body ended short of its own end
};
BodyEnd JudgeBodyEnd(UINT64 filled, UINT64 body_end, UINT64 total);

// A whole file on disk.
TransferOutcome HttpSuccessOutcome();

// The final response had a status that carries no file: BG_E_HTTP_ERROR_nnn (BgHttpError),
// transient for 408, 429 and 5xx, fatal otherwise, in the remote-file context.
TransferOutcome HttpStatusOutcome(long status, std::string_view host);

// The same for a status that the proxy gave rather than the server: a refused tunnel, or a
// 407 (the proxy wants a login) to a plain http request. `address` is the proxy's
// "host:port" (empty: "the proxy").
TransferOutcome ProxyStatusOutcome(long status, std::string_view address);

// `host` is the server's name as the texts should show it (empty: "the server"), for
// kProxyNameNotResolved and kProxyCannotConnect the proxy's "host:port" (empty: "the proxy");
// `library_text` is added to kOther's text, which has no words of its own for the cause.
TransferOutcome TransportOutcome(TransportFailure failure, std::string_view host,
                                 std::string_view library_text = {});

// The reply of `host` declares a size of `declared` bytes (decimal digits), more than a file
// can hold (http_response_head.h): malformed, transient, in the remote-file context.
TransferOutcome OversizedReplyOutcome(std::string_view declared, std::string_view host);

// Writing the temporary file for the destination `local_name` failed with `error_number`
// (errno): fatal, local-file context, no protocol.
TransferOutcome LocalFileOutcome(int error_number, std::string_view local_name);

// The temporary file for `local_name` was deleted while it was being written, with the
// destination's folder when `folder_gone`: the same class as a failed write.
TransferOutcome DeletedTemporaryFileOutcome(std::string_view local_name, bool folder_gone);

// The folder of `local_name` left the file system of its temporary file while that was being
// written (a lazy unmount, a mount over it): the same class as a failed write, naming the
// folder and the destination.
TransferOutcome DetachedFolderOutcome(std::string_view local_name);
