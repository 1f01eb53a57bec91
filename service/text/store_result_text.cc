#include "service/text/store_result_text.h"

#include "service/store/store_errors.h"
#include "service/text/result_texts.h"
#include "service/text/wide_text.h"

std::u16string StoreResultText(HRESULT code, const std::string& store_path) {
  std::u16string text = ResultText(code);
  if (store_path.empty() || (code != kStoreCorrupt && code != kStoreMissingTables &&
                             code != kStoreNewerVersion && code != kStoreUnfinishedChange)) {
    return text;
  }
  return text + u" The store is the file " + Utf8ToUtf16(store_path) + u".";
}
