// What the service's scheduler needs from a transport: moving one remote file into one open
// temporary file, driven from the service thread.
//
// Threads: every method but Wake is called on the service thread, and every observer callback
// is made on that thread from inside Run. Wake may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bits.h"
#include "service/names/remote_url.h"
#include "service/store/client_environment.h"
#include "service/transfer/transfer_outcome.h"

struct TransferRequest {
  // The remote file, parsed (remote_url.h); its scheme chose the engine. Its `requested` form
  // may carry credentials in its user part: never put that in a text, a log or the store.
  RemoteUrl url;
  // The destination the file is for, UTF-8: named by the texts of local-file failures.
  std::string local_name;
  // The temporary file, open for writing. The engine writes at file offsets (pwrite), so the
  // descriptor's own position does not matter; the service owns and closes it.
  int fd = -1;
  // Bytes [0, resume_offset) are on disk and belong to the version that `validator` names;
  // the engine asks only for the rest when it can prove the version is unchanged.
  UINT64 resume_offset = 0;
  // Strong ETag (quotes included) or Last-Modified date of the version on disk; empty when
  // none is known, which makes any resume start from zero.
  std::string validator;
  // Custom request headers, one "Name: value" line each, sent with every request.
  std::vector<std::string> headers;
  BG_JOB_PROXY_USAGE proxy_usage = BG_JOB_PROXY_USAGE_PRECONFIG;
  std::string proxy_list;
  std::string proxy_bypass_list;
  // The client's proxy and certificate variables, which the engine reads in place of its own
  // process's environment. A proxy in them may carry a login: never put one in a text, a log
  // or the store.
  ClientEnvironment environment;
  // No byte received for this long ends the transfer with a transient timeout.
  std::chrono::seconds stall_timeout{60};
};

class TransferObserver {
 public:
  virtual ~TransferObserver() = default;
  // The source answered. The body is written from `offset` on: resume_offset when the
  // version on disk was continued, 0 when the file restarts. `total` is the file's whole size,
  // BG_SIZE_UNKNOWN when the source did not say; `validator` names this version (may be empty).
  virtual void OnStarted(UINT64 offset, UINT64 total, const std::string& validator) = 0;
  // Bytes [0, filled) are written to the file. Called often; cheap work only.
  virtual void OnProgress(UINT64 filled) = 0;
  // The transfer is over and its id is dead. On success `filled` is the file's final size.
  virtual void OnFinished(const TransferOutcome& outcome, UINT64 filled) = 0;
};

class TransferEngine {
 public:
  using TransferId = std::uint64_t;

  virtual ~TransferEngine() = default;

  // True for the URL schemes (lower case, e.g. "https") that this engine carries.
  virtual bool Handles(std::string_view scheme) const = 0;

  // Begins a transfer. Callbacks reach `observer`, which must outlive the transfer, only from
  // Run; the first of them may already report a failure.
  virtual TransferId Start(const TransferRequest& request, TransferObserver* observer) = 0;

  // Ends a transfer at once; no callback is made for it after Stop returns. What it received
  // is written to the file first, so that a later transfer of the file can resume after it:
  // returns where the file's bytes of the version last started (OnStarted) end, at least the
  // last OnProgress, the resume offset before the source answered. An id that is already
  // over is ignored and gives 0.
  virtual UINT64 Stop(TransferId id) = 0;

  // True while at least one transfer is running.
  virtual bool Busy() const = 0;

  // Moves every transfer on and makes their callbacks, waiting at most `max_wait` for
  // something to happen.
  virtual void Run(std::chrono::milliseconds max_wait) = 0;

  // Any thread: makes a Run in progress, or the next one, return soon.
  virtual void Wake() = 0;
};
