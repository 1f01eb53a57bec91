#include "tool/download_path.h"

RunOutcome RunDownloadPath(const BITS::CManager&, const char* const[]) {
  return RunOutcome::Succeeded();
}
