// The service process from start to end, for main: one per user and store.
#pragma once

#include "service/daemon/service_options.h"
#include "service/daemon/transfer_host.h"

// Takes the instance lock in the state directory (returns 0 at once when another process
// holds it), opens the log, listens on the socket in the runtime directory, logs its
// "started" line, has `host` begin and serves the socket for it until idle or until SIGTERM
// or SIGINT. The socket's name is removed before the
// lock is dropped. Returns the process's exit status: 0 after an idle or requested end, 1
// when it could not run (why is logged; to standard error before the log is open).
int RunServiceProcess(const ServiceOptions& options, TransferHost* host);
