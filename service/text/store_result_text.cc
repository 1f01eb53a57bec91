#include "service/text/store_result_text.h"

#include "service/store/store_errors.h"
#include "service/text/result_texts.h"
#include "service/text/wide_text.h"

std::u16string StoreResultText(HRESULT code, const std::string& store_path) {
  std::u16string text = ResultText(code);
  if (store_path.empty()) return text;
  const std::u16string store = Utf8ToUtf16(store_path);
  if (code == kStoreCorrupt || code == kStoreMissingTables || code == kStoreNewerVersion ||
      code == kStoreUnfinishedChange) {
    return text + u" The store is the file " + store + u".";
  }
  // Other files fail so as well, but not behind the manager: there the store is what failed.
  if (code == kStoreFull) {
    return text + u" The job store " + store +
           u" cannot be written until space is freed on its file system.";
  }
  if (code == HRESULT_FROM_WIN32(ERROR_IO_DEVICE)) {
    return text + u" The job store " + store + u" cannot be read or written.";
  }
  return text;
}
