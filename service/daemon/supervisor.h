// What a service manager that supervises the service process hands it and hears from it:
// the listening socket it made for the service (socket activation), and the service's
// readiness and ending. Outside a supervisor each of these does nothing.
#pragma once

#include <string>
#include <string_view>

#include "service/channel/unique_fd.h"

// The listening socket that the supervisor handed to this process (LISTEN_FDS and
// LISTEN_PID), taken out of the environment so that no program this process runs sees it.
// True with *socket invalid when none was handed; true with *socket when one was, a
// listening AF_UNIX stream socket, now close-on-exec. False, with *error in words, when the
// variables hand something else: more than one socket, or one of another kind.
bool TakeHandedSocket(UniqueFd* socket, std::string* error);

// True when a supervisor waits to hear from this process (NOTIFY_SOCKET is set).
bool Supervised();

// Tells the supervisor `state` ("READY=1", "STOPPING=1"); nothing without one.
void TellSupervisor(std::string_view state);
