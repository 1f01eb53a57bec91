#include "service/transfer/http/curl_transfer_engine.h"

#include <curl/curl.h>
#include <malloc.h>
#include <openssl/crypto.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "service/names/remote_url.h"
#include "service/transfer/http/batched_file_writer.h"
#include "service/transfer/http/http_outcome.h"
#include "service/transfer/http/http_response_head.h"
#include "service/transfer/http/proxy_choice.h"

namespace {

using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::milliseconds;

// libcurl's receive buffer, and so the largest read from the socket: measured on 1 GiB from
// nginx on loopback, 128 KiB cost the service about 20% more CPU than this. The memory is per
// transfer, not per file size.
constexpr long kReceiveBufferBytes = 512 * 1024;

// How often a transfer checks that its temporary file still has a name: one fstat a second
// stays out of the way of the fastest transfer.
constexpr Clock::duration kFileCheckInterval = std::chrono::seconds(1);

// A slow body fills a batch only after many seconds; bytes held that long would neither show
// as progress nor survive the process's death, so a batch this old is written out unfilled.
constexpr Clock::duration kLongestUnwrittenSpell = Milliseconds(500);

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

constexpr char kProtocols[] = "http,https";
constexpr char kUserAgent[] = "Quillory/" QUILLORY_VERSION;

static_assert(kLongestHeaderLineBytes == CURL_MAX_HTTP_HEADER,
              "the texts name libcurl's limit for a header line");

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

// A URL taken apart by libcurl's parser, keeping only what may be shown or decided on.
struct UrlParts {
  std::string scheme;
  std::string host;
};

std::optional<UrlParts> ParseUrl(const char* url) {
  UrlHandle handle;
  if (url == nullptr || FAILED(handle.Parse(url))) return std::nullopt;
  return UrlParts{handle.Get(UrlHandle::Part::kScheme), handle.Get(UrlHandle::Part::kHost)};
}

// The scheme a redirect from `base` to `location` leads to; empty when it is not a URL.
std::string RedirectScheme(const char* base, const std::string& location) {
  UrlHandle handle;
  if (base == nullptr || FAILED(handle.Parse(base)) || FAILED(handle.Parse(location))) return {};
  return handle.Get(UrlHandle::Part::kScheme);
}

bool IsHttpScheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

// A proxy as texts show it: "host:port", without the scheme and credentials it may be given
// with, and with libcurl's default port when it names none. Empty when it is not a URL.
std::string ProxyAddress(const std::string& proxy) {
  UrlHandle handle;
  if (FAILED(handle.Parse(proxy, UrlHandle::Syntax::kSchemeOptional))) return {};
  const std::string host = handle.Get(UrlHandle::Part::kHost);
  if (host.empty()) return {};
  std::string port = handle.Get(UrlHandle::Part::kPort);
  if (port.empty()) port = handle.Get(UrlHandle::Part::kScheme) == "https" ? "443" : "1080";
  return host + ":" + port;
}

// Whether a 206 answers for the version the bytes on disk belong to. Only its own validator
// can show that: a server that ignores If-Range sends the range of whatever version it has,
// and one that names no version on its 206 may be doing just that.
bool SameVersion(const std::string& validator, const HttpResponseHead& head) {
  if (IsStrongEntityTag(validator)) return head.entity_tag() == validator;
  return head.last_modified() == validator;
}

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

struct Transfer {
  Transfer(TransferEngine::TransferId transfer_id, const TransferRequest& transfer_request,
           TransferObserver* transfer_observer)
      : id(transfer_id),
        request(transfer_request),
        observer(transfer_observer),
        range_start(transfer_request.resume_offset),
        range_validator(transfer_request.validator),
        writer(transfer_request.fd) {
    writer.Restart(transfer_request.resume_offset);
  }
  ~Transfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    curl_slist_free_all(header_list);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  const RemoteUrl& url() const { return request.url; }

  const TransferEngine::TransferId id;
  // Its URL's `requested` form, credentials included, is what libcurl gets and is never
  // shown; its host is for texts.
  const TransferRequest request;
  TransferObserver* const observer;
  ProxyChoice proxy;

  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  bool in_multi = false;
  bool stopped = false;  // Stop was called while Run was busy; no callback may follow

  // The bytes [0, range_start) on disk are of the version `range_validator` names: the
  // request's, until a part that does not end the file has come; then where it ended.
  UINT64 range_start;
  std::string range_validator;
  bool restarted = false;     // the whole file was asked for after a range; happens once
  bool stepped_back = false;  // the last byte on disk was asked for again; happens once

  // State of the current request.
  HttpResponseHead head;
  bool ranged = false;    // asks for the bytes from range_start on
  bool began = false;     // the body's place in the file is settled and OnStarted made
  std::string validator;  // of the version the body belongs to, once it began
  bool restart_from_zero = false;
  bool rest_to_ask = false;       // the body ended where the file may go on: ask from there
  bool complete_already = false;  // a 416 showed that the bytes on disk are the whole file
  std::optional<TransferOutcome> verdict;  // set by the callback that ended the attempt
  bool write_failed = false;
  UINT64 total = BG_SIZE_UNKNOWN;
  UINT64 body_end = BG_SIZE_UNKNOWN;  // where this response's body ends in the file
  Clock::time_point last_activity;    // the attempt's start, or the last byte that came
  Clock::time_point last_written;     // the body's start, or the last write into the file
  Clock::time_point file_checked;     // when the temporary file last showed it had a name
  // Its written_end() is what the file holds of one version: resume_offset until the body
  // begins.
  BatchedFileWriter writer;
};

// A client's variable (client_environment.h); nullptr when it was unset or empty, as libcurl
// reads one.
const char* EnvironmentValue(const TransferRequest& request, std::string_view name) {
  const std::string& value = request.environment.Get(name);
  return value.empty() ? nullptr : value.c_str();
}

// The host that answered last, as texts show it: the URL's own until a redirect led
// elsewhere, since libcurl's `current` URL spells an international name in its ASCII form.
std::string CurrentHost(const Transfer& transfer, const std::optional<UrlParts>& current) {
  long redirects = 0;
  curl_easy_getinfo(transfer.easy, CURLINFO_REDIRECT_COUNT, &redirects);
  return redirects > 0 && current ? current->host : transfer.url().host;
}

// Whether `url` (a proxy's as a proxy variable gives it, with `syntax`) carries a login.
bool CarriesLogin(const std::string& url, UrlHandle::Syntax syntax) {
  UrlHandle handle;
  return SUCCEEDED(handle.Parse(url, syntax)) &&
         (handle.Has(UrlHandle::Part::kUser) || handle.Has(UrlHandle::Part::kPassword));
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

class CurlTransferEngine final : public TransferEngine {
 public:
  CurlTransferEngine() = default;
  ~CurlTransferEngine() override;
  CurlTransferEngine(const CurlTransferEngine&) = delete;
  CurlTransferEngine& operator=(const CurlTransferEngine&) = delete;

  bool Handles(std::string_view scheme) const override { return IsHttpScheme(scheme); }
  TransferId Start(const TransferRequest& request, TransferObserver* observer) override;
  UINT64 Stop(TransferId id) override;
  bool Busy() const override { return !transfers_.empty(); }
  void Run(std::chrono::milliseconds max_wait) override;
  void Wake() override;

 private:
  static size_t OnHeaderLine(char* data, size_t size, size_t count, void* context);
  static size_t OnBody(char* data, size_t size, size_t count, void* context);
  static bool BeginBody(Transfer& transfer);
  static bool PlaceBody(Transfer& transfer, UINT64 offset, UINT64 total, UINT64 body_end,
                        const std::string& validator);
  static bool Configure(Transfer& transfer, bool allow_range);
  // The body ended short of the file's end that no reply has proven yet: asks for the rest
  // of the same version, or sets the verdict when that cannot be done.
  static void AskForTheRest(Transfer& transfer);
  // Sends the transfer's next request, a range or the whole file; false (with a verdict)
  // when it cannot.
  bool Reenter(Transfer& transfer, bool allow_range);
  static TransferOutcome AttemptOutcome(Transfer& transfer, CURLcode result);
  // Writes out what the writer holds, so that the count an outcome reports is on disk. False
  // when the observer stopped the transfer meanwhile.
  static bool FlushBody(Transfer& transfer);

  // Makes the multi handle at the first transfer; false when libcurl cannot be set up.
  bool MakeMulti();
  bool Enter(Transfer& transfer);
  void Finish(Transfer& transfer, CURLcode result);
  void Deliver(std::unique_ptr<Transfer> transfer, const TransferOutcome& outcome);
  std::unique_ptr<Transfer> Detach(TransferId id);
  void SettleDeferred();
  Milliseconds UntilNextStall() const;
  void EndStalledTransfers();
  void EndTransfersWithoutAFile();

  // Made by the first transfer, on the service thread, under wake_mutex_: Wake reads it
  // from any thread. A Wake before it has nothing to wake, and misses nothing: the Run after
  // a transfer has started returns at once, since libcurl has the new transfer to begin.
  CURLM* multi_ = nullptr;
  std::mutex wake_mutex_;
  std::map<TransferId, std::unique_ptr<Transfer>> transfers_;
  std::vector<TransferId> failed_at_start_;   // reported by the next Run
  std::vector<TransferId> waiting_to_enter_;  // started during Run; entered at its end
  std::vector<TransferId> stopped_in_run_;    // stopped during Run; removed at its end
  bool in_run_ = false;
  TransferId next_id_ = 1;
};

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

}  // namespace

bool SetUpHttpLibrary() { return LibraryReady(); }

std::unique_ptr<TransferEngine> MakeCurlTransferEngine() {
  return std::make_unique<CurlTransferEngine>();
}
