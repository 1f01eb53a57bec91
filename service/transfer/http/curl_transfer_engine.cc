// libcurl's set-up, the engine's public makers, and the multi loop that runs every transfer.
#include "service/transfer/http/curl_transfer_engine.h"

#include <curl/curl.h>
#include <malloc.h>
#include <openssl/crypto.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "service/transfer/http/curl_engine.h"
#include "service/transfer/http/http_outcome.h"

namespace curl_engine {

namespace {

// How often a transfer checks that its temporary file still has a name: one fstat a second
// stays out of the way of the fastest transfer.
constexpr Clock::duration kFileCheckInterval = std::chrono::seconds(1);

// libcurl, and the TLS and SSH libraries under it, are set up by the first transfer of the
// process rather than as it starts: most clients hand their jobs to the service process and
// never transfer, and the set-up costs each process that makes it megabytes. Once, on
// whichever thread comes first; false when it failed, for good.
//
// The TLS library is told not to clean up after itself at exit. Its handler for that would be
// registered by this set-up, after the user's service (user_service.h) was made, and so would
// run before that service is destroyed: the service thread, joined only then, and the
// clean-up of its transfers would use TLS torn down under them. The memory goes back with the
// process.
//
// libcurl's memory goes back overwritten: it holds the URLs it is given, logins included,
// and the parts it takes them apart into, and frees them as any other memory.
void WipingFree(void* block) {
  if (block == nullptr) return;
  explicit_bzero(block, malloc_usable_size(block));
  std::free(block);
}

void* WipingRealloc(void* block, size_t size) {
  if (block == nullptr) return std::malloc(size);
  const size_t held = malloc_usable_size(block);
  if (size <= held && size > 0) return block;
  void* moved = std::malloc(size == 0 ? 1 : size);
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, block, std::min(held, size));
  WipingFree(block);
  return moved;
}

bool LibraryReady() {
  static const bool ready = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1 &&
                            curl_global_init_mem(CURL_GLOBAL_DEFAULT, std::malloc, WipingFree,
                                                 WipingRealloc, strdup, std::calloc) == CURLE_OK;
  return ready;
}

// OpenSSL's certificate verification results that name a cause of their own.
constexpr long kVerifyOk = 0;
constexpr long kVerifyUnspecified = 1;
constexpr long kVerifyUnableToGetIssuer = 2;
constexpr long kVerifyNotYetValid = 9;
constexpr long kVerifyExpired = 10;
constexpr long kVerifySelfSignedLeaf = 18;
constexpr long kVerifySelfSignedInChain = 19;
constexpr long kVerifyIssuerNotLocal = 20;
constexpr long kVerifyLeafUnverifiable = 21;
constexpr long kVerifyRevoked = 23;
constexpr long kVerifyInvalidCa = 24;
constexpr long kVerifyUntrusted = 27;
constexpr long kVerifyHostMismatch = 62;
constexpr long kVerifyAddressMismatch = 64;

TransportFailure CertificateFailure(long verify_result) {
  switch (verify_result) {
    // The chain verified and libcurl's own host-name check failed: it reports that as a
    // verification without a cause of its own.
    case kVerifyOk:
    case kVerifyUnspecified:
    case kVerifyHostMismatch:
    case kVerifyAddressMismatch:
      return TransportFailure::kCertificateNameMismatch;
    case kVerifyNotYetValid:
    case kVerifyExpired:
      return TransportFailure::kCertificateDate;
    case kVerifyRevoked:
      return TransportFailure::kCertificateRevoked;
    case kVerifyUnableToGetIssuer:
    case kVerifySelfSignedLeaf:
    case kVerifySelfSignedInChain:
    case kVerifyIssuerNotLocal:
    case kVerifyLeafUnverifiable:
    case kVerifyInvalidCa:
    case kVerifyUntrusted:
      return TransportFailure::kCertificateUntrusted;
    default:
      return TransportFailure::kCertificateInvalid;
  }
}

// A failure when the temporary file is out of the destination's reach: it lost its last name
// (deleted, alone or with the destination's folder), or the folder that the destination's
// path names is no longer on the file's file system (unmounted lazily, or another mounted
// over it). Either way nothing written to it could ever reach the destination.
std::optional<TransferOutcome> LostTemporaryFile(const Transfer& transfer) {
  struct stat status {};
  if (fstat(transfer.request.fd, &status) != 0) return std::nullopt;
  const std::string& local_name = transfer.request.local_name;
  const size_t slash = local_name.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  struct stat folder_status {};
  const bool folder_found = stat(local_name.substr(0, slash + 1).c_str(), &folder_status) == 0;
  const bool folder_gone = !folder_found && errno == ENOENT;
  if (status.st_nlink > 0) {
    // The temporary file lies in the destination's folder: on its file system.
    if (!folder_found || folder_status.st_dev == status.st_dev) return std::nullopt;
    return DetachedFolderOutcome(local_name);
  }
  return DeletedTemporaryFileOutcome(local_name, folder_gone);
}

// Silence for this long ends a transfer: no byte of a head or body since the attempt began or
// since the last one came. Below a second, transfers that merely wait for a busy server's
// first byte would end.
Clock::duration StallTimeout(const Transfer& transfer) {
  return std::max<Clock::duration>(std::chrono::seconds(1), transfer.request.stall_timeout);
}

}  // namespace

CurlTransferEngine::~CurlTransferEngine() {
  for (auto& [id, transfer] : transfers_) {
    if (transfer->in_multi) curl_multi_remove_handle(multi_, transfer->easy);
  }
  transfers_.clear();
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
}

TransferEngine::TransferId CurlTransferEngine::Start(const TransferRequest& request,
                                                     TransferObserver* observer) {
  const TransferId id = next_id_++;
  auto owned = std::make_unique<Transfer>(id, request, observer);
  Transfer& transfer = *owned;
  transfers_.emplace(id, std::move(owned));

  if (!IsHttpScheme(request.url.scheme)) {
    transfer.verdict = TransportOutcome(TransportFailure::kInvalidUrl, {});
  } else {
    if (MakeMulti()) transfer.easy = curl_easy_init();
    if (transfer.easy == nullptr || !Configure(transfer, true)) {
      transfer.verdict = TransportOutcome(TransportFailure::kOutOfMemory, transfer.url().host);
    }
  }
  if (transfer.verdict) {
    failed_at_start_.push_back(id);
  } else if (in_run_) {
    waiting_to_enter_.push_back(id);
  } else if (!Enter(transfer)) {
    failed_at_start_.push_back(id);
  }
  return id;
}

bool CurlTransferEngine::MakeMulti() {
  if (multi_ != nullptr) return true;
  if (!LibraryReady()) return false;
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) return false;
  std::lock_guard<std::mutex> lock(wake_mutex_);
  multi_ = multi;
  return true;
}

bool CurlTransferEngine::Enter(Transfer& transfer) {
  transfer.last_activity = Clock::now();
  if (curl_multi_add_handle(multi_, transfer.easy) != CURLM_OK) {
    transfer.verdict = TransportOutcome(TransportFailure::kOutOfMemory, transfer.url().host);
    return false;
  }
  transfer.in_multi = true;
  return true;
}

std::unique_ptr<Transfer> CurlTransferEngine::Detach(TransferId id) {
  auto found = transfers_.find(id);
  if (found == transfers_.end()) return nullptr;
  std::unique_ptr<Transfer> transfer = std::move(found->second);
  transfers_.erase(found);
  if (transfer->in_multi) {
    curl_multi_remove_handle(multi_, transfer->easy);
    transfer->in_multi = false;
  }
  return transfer;
}

UINT64 CurlTransferEngine::Stop(TransferId id) {
  auto found = transfers_.find(id);
  if (found == transfers_.end()) return 0;
  Transfer& transfer = *found->second;
  // A slow body may hold most of a batch unwritten: a transfer stopped to give another its
  // turn would lose it, and fetch it again on its next turn. A write that fails leaves the
  // count where the file's bytes end; the next transfer of the file meets the cause.
  if (transfer.began && !transfer.write_failed) transfer.writer.Flush();
  const UINT64 filled = transfer.writer.written_end();
  if (in_run_) {
    // libcurl may be inside this transfer's callbacks: mark it, and let the end of Run
    // take it apart.
    transfer.stopped = true;
    stopped_in_run_.push_back(id);
    return filled;
  }
  std::erase(failed_at_start_, id);
  Detach(id);
  return filled;
}

void CurlTransferEngine::Wake() {
  std::lock_guard<std::mutex> lock(wake_mutex_);
  if (multi_ != nullptr) curl_multi_wakeup(multi_);
}

void CurlTransferEngine::Run(std::chrono::milliseconds max_wait) {
  in_run_ = true;
  std::vector<TransferId> failed;
  failed.swap(failed_at_start_);
  for (TransferId id : failed) {
    auto found = transfers_.find(id);
    if (found == transfers_.end() || found->second->stopped) continue;
    std::unique_ptr<Transfer> transfer = Detach(id);
    const TransferOutcome outcome = *transfer->verdict;
    Deliver(std::move(transfer), outcome);
  }

  if (multi_ != nullptr) {
    const auto wait = failed.empty() ? std::min(max_wait, UntilNextStall()) : Milliseconds(0);
    curl_multi_poll(multi_, nullptr, 0, static_cast<int>(wait.count()), nullptr);
    int running = 0;
    curl_multi_perform(multi_, &running);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      char* owner = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &owner);
      Transfer* transfer = reinterpret_cast<Transfer*>(owner);
      if (transfer != nullptr && !transfer->stopped) Finish(*transfer, message->data.result);
    }
    EndStalledTransfers();
    EndTransfersWithoutAFile();
  }
  in_run_ = false;
  SettleDeferred();
}

Milliseconds CurlTransferEngine::UntilNextStall() const {
  // Poll's own limit for a wait, a day, is far beyond any wait the service asks for.
  Milliseconds wait = std::chrono::hours(24);
  const Clock::time_point now = Clock::now();
  for (const auto& [id, transfer] : transfers_) {
    if (!transfer->in_multi) continue;
    const Clock::time_point deadline = transfer->last_activity + StallTimeout(*transfer);
    wait = std::min(wait,
                    std::chrono::ceil<Milliseconds>(std::max(deadline - now, Clock::duration(0))));
  }
  return wait;
}

void CurlTransferEngine::EndStalledTransfers() {
  const Clock::time_point now = Clock::now();
  std::vector<TransferId> stalled;
  for (const auto& [id, transfer] : transfers_) {
    if (transfer->in_multi && !transfer->stopped &&
        now - transfer->last_activity >= StallTimeout(*transfer)) {
      stalled.push_back(id);
    }
  }
  for (TransferId id : stalled) {
    auto found = transfers_.find(id);
    // An observer of an earlier one may have ended it.
    if (found == transfers_.end() || found->second->stopped) continue;
    Transfer& transfer = *found->second;
    transfer.verdict = TransportOutcome(TransportFailure::kTimedOut, transfer.url().host);
    if (!FlushBody(transfer)) continue;
    const TransferOutcome outcome = *transfer.verdict;
    Deliver(Detach(id), outcome);
  }
}

void CurlTransferEngine::EndTransfersWithoutAFile() {
  const Clock::time_point now = Clock::now();
  std::vector<TransferId> due;
  for (const auto& [id, transfer] : transfers_) {
    if (transfer->in_multi && !transfer->stopped &&
        now - transfer->file_checked >= kFileCheckInterval) {
      due.push_back(id);
    }
  }
  for (TransferId id : due) {
    auto found = transfers_.find(id);
    // An observer of an earlier one may have ended it.
    if (found == transfers_.end() || found->second->stopped) continue;
    found->second->file_checked = now;
    if (const std::optional<TransferOutcome> lost = LostTemporaryFile(*found->second)) {
      Deliver(Detach(id), *lost);
    }
  }
}

void CurlTransferEngine::SettleDeferred() {
  for (TransferId id : stopped_in_run_) {
    std::erase(failed_at_start_, id);
    std::erase(waiting_to_enter_, id);
    Detach(id);
  }
  stopped_in_run_.clear();
  std::vector<TransferId> entering;
  entering.swap(waiting_to_enter_);
  for (TransferId id : entering) {
    auto found = transfers_.find(id);
    if (found != transfers_.end() && !Enter(*found->second)) failed_at_start_.push_back(id);
  }
}

void CurlTransferEngine::Deliver(std::unique_ptr<Transfer> transfer,
                                 const TransferOutcome& outcome) {
  // The id is dead before the observer hears of it, so that it may start the next transfer.
  TransferObserver* observer = transfer->observer;
  const UINT64 filled = transfer->writer.written_end();
  transfer.reset();
  observer->OnFinished(outcome, filled);
}

void CurlTransferEngine::Finish(Transfer& transfer, CURLcode result) {
  // An empty body never reaches OnBody; its status is judged here.
  if (result == CURLE_OK && !transfer.began && !transfer.verdict && !transfer.complete_already &&
      !transfer.restart_from_zero) {
    BeginBody(transfer);
    if (transfer.stopped) return;
  }
  if (!FlushBody(transfer)) return;
  if (result == CURLE_OK && transfer.began && !transfer.verdict && !transfer.complete_already &&
      JudgeBodyEnd(transfer.writer.written_end(), transfer.body_end, transfer.total) ==
          BodyEnd::kRestToAsk) {
    AskForTheRest(transfer);
  }
  if (transfer.rest_to_ask && Reenter(transfer, true)) return;
  if (transfer.restart_from_zero) {
    // The bytes on disk belong to another version, or the server cannot send their rest:
    // ask for the whole file, once. A second time, after parts of unknown end, would go
    // round for ever on a server that cannot give the rest.
    if (!transfer.restarted) {
      transfer.restarted = true;
      if (Reenter(transfer, false)) return;
    } else {
      transfer.verdict = TransportOutcome(TransportFailure::kRestUnavailable, transfer.url().host);
    }
  }
  const std::optional<TransferOutcome> lost = LostTemporaryFile(transfer);
  const TransferOutcome outcome = lost ? *lost : AttemptOutcome(transfer, result);
  Deliver(Detach(transfer.id), outcome);
}

bool CurlTransferEngine::Reenter(Transfer& transfer, bool allow_range) {
  curl_multi_remove_handle(multi_, transfer.easy);
  transfer.in_multi = false;
  if (Configure(transfer, allow_range) && Enter(transfer)) return true;
  if (!transfer.verdict) {
    transfer.verdict = TransportOutcome(TransportFailure::kOutOfMemory, transfer.url().host);
  }
  return false;
}

void CurlTransferEngine::AskForTheRest(Transfer& transfer) {
  // Only a validator ties the rest to the bytes on disk; a part without one may be of any
  // version, and its rest cannot be asked for safely.
  if (transfer.validator.empty()) {
    transfer.verdict = TransportOutcome(TransportFailure::kRestUnavailable, transfer.url().host);
    return;
  }
  transfer.range_start = transfer.writer.written_end();
  transfer.range_validator = transfer.validator;
  transfer.rest_to_ask = true;
}

TransferOutcome CurlTransferEngine::AttemptOutcome(Transfer& transfer, CURLcode result) {
  if (transfer.complete_already) return HttpSuccessOutcome();
  if (transfer.verdict) return *transfer.verdict;

  char* effective_url = nullptr;
  curl_easy_getinfo(transfer.easy, CURLINFO_EFFECTIVE_URL, &effective_url);
  const std::optional<UrlParts> effective = ParseUrl(effective_url);
  const std::string host = CurrentHost(transfer, effective);

  if (result == CURLE_OK) {
    switch (JudgeBodyEnd(transfer.writer.written_end(), transfer.body_end, transfer.total)) {
      case BodyEnd::kWholeFile:
        return HttpSuccessOutcome();
      case BodyEnd::kBrokenOff:
        return TransportOutcome(TransportFailure::kConnectionLost, host);
      case BodyEnd::kRestToAsk:
        return TransportOutcome(TransportFailure::kRestUnavailable, host);
    }
  }

  // A proxy that refused the tunnel to an https server: its status says why (407: it wants
  // credentials of its own), whatever libcurl's code for the broken tunnel.
  long tunnel_status = 0;
  curl_easy_getinfo(transfer.easy, CURLINFO_HTTP_CONNECTCODE, &tunnel_status);
  // The proxy libcurl went through for the URL it was at, decided on that URL as it decides.
  const std::string proxy = effective ? ProxyInUse(transfer.proxy, effective->host) : std::string();
  if (tunnel_status >= 400) return ProxyStatusOutcome(tunnel_status, ProxyAddress(proxy));

  long redirects = 0;
  curl_easy_getinfo(transfer.easy, CURLINFO_REDIRECT_COUNT, &redirects);
  switch (result) {
    case CURLE_UNSUPPORTED_PROTOCOL:
      // Only http and https URLs reach libcurl (Start and OnHeaderLine see to that), so this is
      // its word for a reply whose status line is not HTTP.
      return TransportOutcome(TransportFailure::kNotHttp, host);
    case CURLE_URL_MALFORMAT:
      return TransportOutcome(
          redirects > 0 ? TransportFailure::kRedirectInvalid : TransportFailure::kInvalidUrl, host);
    case CURLE_COULDNT_RESOLVE_PROXY:
      return TransportOutcome(TransportFailure::kProxyNameNotResolved, ProxyAddress(proxy));
    case CURLE_COULDNT_RESOLVE_HOST:
      return TransportOutcome(TransportFailure::kNameNotResolved, host);
    case CURLE_COULDNT_CONNECT:
      if (!proxy.empty()) {
        return TransportOutcome(TransportFailure::kProxyCannotConnect, ProxyAddress(proxy));
      }
      return TransportOutcome(TransportFailure::kCannotConnect, host);
    case CURLE_OPERATION_TIMEDOUT:
      return TransportOutcome(TransportFailure::kTimedOut, host);
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return TransportOutcome(TransportFailure::kConnectionLost, host);
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_RANGE_ERROR:
      return TransportOutcome(TransportFailure::kMalformedResponse, host);
    case CURLE_TOO_MANY_REDIRECTS:
      return TransportOutcome(TransportFailure::kTooManyRedirects, host);
    case CURLE_PEER_FAILED_VERIFICATION: {
      long verify_result = kVerifyOk;
      curl_easy_getinfo(transfer.easy, CURLINFO_SSL_VERIFYRESULT, &verify_result);
      return TransportOutcome(CertificateFailure(verify_result), host);
    }
    case CURLE_SSL_CONNECT_ERROR:
      return TransportOutcome(TransportFailure::kSecureChannel, host);
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return TransportOutcome(TransportFailure::kCertificateInvalid, host);
    case CURLE_OUT_OF_MEMORY: {
      // libcurl's code, too, for a header line past its limit, which is what it means once
      // the request is out and before a body has begun.
      long request_bytes = 0;
      curl_easy_getinfo(transfer.easy, CURLINFO_REQUEST_SIZE, &request_bytes);
      if (request_bytes > 0 && !transfer.began) {
        return TransportOutcome(TransportFailure::kHeaderLineTooLong, host);
      }
      return TransportOutcome(TransportFailure::kOutOfMemory, host);
    }
    default:
      // libcurl's own words for a code are fixed texts that never quote the URL.
      return TransportOutcome(TransportFailure::kOther, host, curl_easy_strerror(result));
  }
}

}  // namespace curl_engine

bool SetUpHttpLibrary() { return curl_engine::LibraryReady(); }

std::unique_ptr<TransferEngine> MakeCurlTransferEngine() {
  return std::make_unique<curl_engine::CurlTransferEngine>();
}
