// The texts of the store's failures: the store's own name them in words of their own and,
// where the store is known, by its file.
#include "service/store/store_errors.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/com/runtime.h"
#include "platform/com/task_memory.h"
#include "service/text/result_texts.h"
#include "service/text/store_result_text.h"
#include "tests/service/client_process.h"
#include "tests/service/owned_interface.h"
#include "tests/service/servers/test_files.h"
#include "tests/service/service_test_support.h"

namespace {

const HRESULT kStoreOwnFailures[] = {kStoreCorrupt, kStoreMissingTables, kStoreNewerVersion};

// XDG_STATE_HOME pointed at a directory of its own (0700) for this process and the ones it
// starts, and put back at the end.
class ScopedStateHome {
 public:
  ScopedStateHome() {
    if (const char* before = std::getenv("XDG_STATE_HOME")) before_ = before;
    chmod(directory_.path().c_str(), 0700);
    setenv("XDG_STATE_HOME", directory_.path().c_str(), 1);
  }
  ~ScopedStateHome() {
    if (before_) {
      setenv("XDG_STATE_HOME", before_->c_str(), 1);
    } else {
      unsetenv("XDG_STATE_HOME");
    }
  }
  const std::string& path() const { return directory_.path(); }
  // The store's folder in it.
  std::string folder() const { return directory_.path() + "/quillory"; }

 private:
  TemporaryDirectory directory_;
  std::optional<std::string> before_;
};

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
  // A full disk and an input/output error reach the manager from the store alone: named too.
  for (HRESULT code : {kStoreFull, HRESULT_FROM_WIN32(ERROR_IO_DEVICE)}) {
    std::u16string named = StoreResultText(code, path);
    EXPECT_EQ(named.rfind(ResultText(code), 0), 0u);
    EXPECT_NE(named.find(Wide(path)), std::u16string::npos);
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

// A store that cannot be opened, or a store folder that is refused, still gives a manager: the
// calls that need the store fail with the store's failure, and the manager's description of
// that code says what happened and names the store's file or folder.
TEST(StoreResultText, AManagerWithoutItsStoreSaysWhatFailedAndWhere) {
  struct Case {
    const char* claim;
    HRESULT code;
    std::string named;  // under the state home
    void (*prepare)(const std::string& directory);
  };
  const Case cases[] = {
      {"CorruptStore", kStoreCorrupt, "/quillory/jobs.sqlite",
       [](const std::string& directory) {
         ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
         ASSERT_TRUE(ReplaceFile(directory + "/jobs.sqlite", std::string(4096, 'x')));
       }},
      {"FolderOpenToOthers", E_ACCESSDENIED, "/quillory is open to other users",
       [](const std::string& directory) {
         ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
         ASSERT_EQ(chmod(directory.c_str(), 0755), 0);
       }},
  };
  ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.claim);
    ScopedStateHome state_home;
    c.prepare(state_home.folder());
    Owned<IBackgroundCopyManager> manager;
    ASSERT_EQ(CoCreateInstance(CLSID_BackgroundCopyManager, nullptr, CLSCTX_ALL,
                               IID_IBackgroundCopyManager, manager.OutUntyped()),
              S_OK);
    IEnumBackgroundCopyJobs* jobs = nullptr;
    EXPECT_EQ(manager->EnumJobs(0, &jobs), c.code);
    EXPECT_EQ(jobs, nullptr);
    GUID id;
    IBackgroundCopyJob* job = nullptr;
    EXPECT_EQ(manager->CreateJob(u"job", BG_JOB_TYPE_DOWNLOAD, &id, &job), c.code);
    EXPECT_EQ(job, nullptr);
    EXPECT_EQ(manager->GetJob(GUID_NULL, &job), c.code);
    LPWSTR text = nullptr;
    ASSERT_EQ(manager->GetErrorDescription(c.code, LANG_USER_DEFAULT, &text), S_OK);
    std::u16string description = text;
    CoTaskMemFree(text);
    EXPECT_EQ(description.rfind(ResultText(c.code), 0), 0u);
    EXPECT_NE(description.find(Wide(state_home.path() + c.named)), std::u16string::npos);
  }
  CoUninitialize();
}

// A state folder on a read-only volume, seen so by a second process (root may write into any
// folder whatever its mode): refused as a folder without write permission would be, and named.
TEST(StoreResultText, AReadOnlyStateFolderIsRefusedAndNamed) {
  struct Case {
    const char* claim;
    bool folder_there;  // the store's folder, made before the volume turns read-only
    std::string named;
  };
  const Case cases[] = {
      {"NoFolderYet", false, "/quillory could not be created"},
      {"FolderThere", true, "/quillory/jobs.sqlite"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.claim);
    ScopedStateHome state_home;
    if (c.folder_there) {
      ASSERT_EQ(mkdir(state_home.folder().c_str(), 0700), 0);
    }
    std::unique_ptr<ClientProcess> client =
        ClientProcess::Start({"--read-only", state_home.path(), "create", "job", "",
                              "http://127.0.0.1/x", state_home.path() + "/x"});
    ASSERT_NE(client, nullptr);
    std::string code;
    std::string text;
    if (!client->Expect("refused ", &code)) {
      if (client->ExitStatus() == 77) GTEST_SKIP() << "no private mount namespace";
      FAIL() << "the job was created";
    }
    EXPECT_EQ(code, "80070005");
    ASSERT_TRUE(client->Expect("error-description ", &text));
    EXPECT_NE(text.find(state_home.path() + c.named), std::string::npos) << text;
    EXPECT_EQ(client->ExitStatus(), 1);
  }
}

}  // namespace
