// The transport for http:// and https:// URLs, on libcurl's multi interface: every transfer
// of the process runs on the service thread that calls Run.
//
// Beyond the TransferEngine contract it promises:
// - Only http and https are spoken, redirects included; at most 10 redirects are followed and
//   never one from https to plain http (ERROR_WINHTTP_REDIRECT_FAILED, fatal).
// - TLS peers and their host names are verified against the system's certificate store.
// - A resume asks for the rest of the file with Range and If-Range. A 206 continues the file;
//   a 200, a 206 of another version or a refused range (416) restarts it from zero, so the
//   file is always one version of the remote file.
// - Received data goes from libcurl's buffer straight into the file and is pushed to disk
//   while the download runs: memory does not grow with the file's size.
// - Credentials in the URL are sent to that URL's own server only and appear in no text.
// - libcurl and the TLS library under it are set up by the first transfer of the process:
//   a process that makes engines and never transfers (a client whose jobs the service
//   process takes) never sets them up. The memory libcurl gives back is overwritten first.
// - HTTP statuses of 400 and above give BG_E_HTTP_ERROR_nnn in the remote-file context,
//   transient for 408, 429 and 5xx; transport failures the wrapped ERROR_WINHTTP_* codes in
//   the general-transport context (see http_outcome.h).
#pragma once

#include <memory>

#include "service/transfer/transfer_engine.h"

// Never fails: if libcurl cannot be set up, each transfer reports that from its first Run.
std::unique_ptr<TransferEngine> MakeCurlTransferEngine();

// Sets libcurl and the TLS library up now rather than at the first transfer, for a process
// that is handed secrets before it transfers (the service process): from then on the memory
// libcurl gives back, where it took URLs with their logins apart, is overwritten first. False
// when the set-up failed (each transfer then says so).
bool SetUpHttpLibrary();
