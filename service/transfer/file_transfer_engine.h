// The transport for file:// URLs: copies a local file in bounded chunks, so that one Run
// never holds the service thread for long and the other engines keep moving.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "service/transfer/transfer_engine.h"

std::unique_ptr<TransferEngine> MakeFileTransferEngine();

// The permission bits that the delivered copy of `url` may have at most. A copy is never
// more open than its source: for a file URL, the source's own bits while it is still the
// version copied (`validator`, as the transfer reported it); owner-only when the source is
// gone or another version now. Every bit for other URLs.
mode_t CopyPermissionLimit(const std::string& url, const std::string& validator);
