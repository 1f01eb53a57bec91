// The transport for file:// URLs: copies a local file in bounded chunks, so that one Run
// never holds the service thread for long and the other engines keep moving.
#pragma once

#include <memory>
#include <string>

#include "service/transfer/transfer_engine.h"

std::unique_ptr<TransferEngine> MakeFileTransferEngine();
