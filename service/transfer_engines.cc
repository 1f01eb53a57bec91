/*
 * Builds the list of transfer engines, file engine first and curl engine second; the caller owns
 * both.
 */
#include "service/transfer_engines.h"

#include "service/curl_transfer_engine.h"
#include "service/file_transfer_engine.h"

std::vector<std::unique_ptr<TransferEngine>> MakeTransferEngines() {
  std::vector<std::unique_ptr<TransferEngine>> engines;
  engines.push_back(MakeFileTransferEngine());
  engines.push_back(MakeCurlTransferEngine());
  return engines;
}
