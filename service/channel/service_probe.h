// Whether the user's service answers on its store's socket, for `quillory-service --list`: a
// listener that takes connections and answers nothing leaves every client transferring by
// itself, which the user should hear of.
#pragma once

#include <chrono>
#include <string>

// Sends a wake-up to what listens on the socket of the store that store_directory.h finds.
// Words for the user when something listens there but takes no connection or gives no
// answer within `timeout`; empty when a service answers, nobody listens, or there is no
// store or socket folder to look in. Creates nothing.
std::string UnansweredServiceNote(std::chrono::milliseconds timeout);
