// Private to the libcurl engine's own files (never included elsewhere, which is why it may
// include curl's header): a transfer's state, the engine's class and the URL helpers they share.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/transfer/http/batched_file_writer.h"
#include "service/transfer/http/http_response_head.h"
#include "service/transfer/http/proxy_choice.h"
#include "service/transfer/transfer_engine.h"

namespace curl_engine {

using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::milliseconds;

// A URL taken apart by libcurl's parser, keeping only what may be shown or decided on.
struct UrlParts {
  std::string scheme;
  std::string host;
};

std::optional<UrlParts> ParseUrl(const char* url);

inline bool IsHttpScheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

// A proxy as texts show it: "host:port", without the scheme and credentials it may be given
// with, and with libcurl's default port when it names none. Empty when it is not a URL.
std::string ProxyAddress(const std::string& proxy);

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

// The host that answered last, as texts show it: the URL's own until a redirect led
// elsewhere, since libcurl's `current` URL spells an international name in its ASCII form.
std::string CurrentHost(const Transfer& transfer, const std::optional<UrlParts>& current);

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

}  // namespace curl_engine
