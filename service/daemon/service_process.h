// The service process from start to end, for main: one per user and store.
#pragma once

#include "service/daemon/service_options.h"
#include "service/daemon/transfer_host.h"

// Takes the instance lock in the state directory, opens the log, listens on the socket in
// the runtime directory (or on the one its supervisor handed it), logs its "started" line,
// has `host` begin, tells the supervisor it is ready and serves the socket for it until
// idle, until SIGTERM or SIGINT, or until the state directory has moved. Another process
// holding the lock ends this one at once, quietly, unless a supervisor started this one: it
// then asks that process to end and takes over. A live listener on the socket's name that
// this process did not make is asked whether it serves the store: when it answers (a
// supervisor's socket) this process ends quietly, else it takes the name. The socket's name
// is removed before the lock is dropped, unless the socket was handed over. Returns the
// process's exit status: 0 after an idle or requested end, 1 when it could not run (why is
// logged; to standard error before the log is open), 2 for what its supervisor handed it
// that it cannot use.
int RunServiceProcess(const ServiceOptions& options, TransferHost* host);
