/*
 * Builds the file engine, then the curl engine, and passes ownership of both to the caller in that
 * order.
 */
#include "service/transfer/transfer_engines.h"

#include "service/transfer/http/curl_transfer_engine.h"
#include "service/transfer/file_transfer_engine.h"

std::vector<std::unique_ptr<TransferEngine>> MakeTransferEngines() {
  std::vector<std::unique_ptr<TransferEngine>> engines;
  engines.push_back(MakeFileTransferEngine());
  engines.push_back(MakeCurlTransferEngine());
  return engines;
}
