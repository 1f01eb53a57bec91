// The texts of the store's failures: the store's own name them in words of their own and,
// where the store is known, by its file.
#include "service/store_errors.h"

#include <gtest/gtest.h>

#include "platform/com/task_memory.h"
#include "service/result_texts.h"
#include "tests/service/service_test_support.h"

namespace {

const HRESULT kStoreOwnFailures[] = {kStoreCorrupt, kStoreMissingTables, kStoreNewerVersion};

TEST(StoreResultText, TheStoresOwnFailuresSayWhatHappenedAndNameTheFile) {
  const std::string path = "/home/someone/.local/state/quillory/jobs.sqlite";
  for (HRESULT code : kStoreOwnFailures) {
    SCOPED_TRACE(static_cast<unsigned>(code));
    std::u16string plain = ResultText(code);
    EXPECT_NE(plain.find(u"job store"), std::u16string::npos);
    EXPECT_NE(plain.find(u"left as it is"), std::u16string::npos);
    std::u16string named = StoreResultText(code, path);
    EXPECT_EQ(named.rfind(plain, 0), 0u);
    EXPECT_NE(named.find(Wide(path)), std::u16string::npos);
    EXPECT_EQ(StoreResultText(code, ""), plain);
  }
  // Codes that other files give as well name no store.
  for (HRESULT code : {kStoreBusy, E_ACCESSDENIED, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)}) {
    EXPECT_EQ(StoreResultText(code, path), ResultText(code));
  }
}

TEST(StoreResultText, TheManagerNamesItsOwnStore) {
  ServiceTestEnvironment environment;
  LPWSTR text = nullptr;
  ASSERT_EQ(environment.manager()->GetErrorDescription(kStoreCorrupt, LANG_USER_DEFAULT, &text),
            S_OK);
  std::u16string description = text;
  CoTaskMemFree(text);
  EXPECT_NE(description.find(Wide(environment.state_home() + "/quillory/jobs.sqlite")),
            std::u16string::npos);
}

}  // namespace
