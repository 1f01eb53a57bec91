// The manager object, IBackgroundCopyManager: the entry to the service's jobs.
#pragma once

#include <memory>
#include <string>

#include "platform/bits.h"

class TransferService;

// A new manager over `service`, asked for `riid`. `service` is null when the user's store
// could not be opened: then the calls that need the store give `failure`, and the
// description of that code says what failed and where (`failure_detail`, UTF-8).
HRESULT MakeManager(std::shared_ptr<TransferService> service, HRESULT failure,
                    std::string failure_detail, REFIID riid, void** object);
