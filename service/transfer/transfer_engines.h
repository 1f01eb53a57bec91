// The transports of the service, one per family of URL schemes. The service thread asks
// them in this order and uses the first that handles a URL's scheme.
#pragma once

#include <memory>
#include <vector>

#include "service/transfer/transfer_engine.h"

std::vector<std::unique_ptr<TransferEngine>> MakeTransferEngines();
