#include "service/transfer_engines.h"

#include "service/file_transfer_engine.h"

std::vector<std::unique_ptr<TransferEngine>> MakeTransferEngines() {
  std::vector<std::unique_ptr<TransferEngine>> engines;
  engines.push_back(MakeFileTransferEngine());
  return engines;
}
