// A queue that cannot be used, end to end: a damaged store or a store folder that is refused
// ends the run with one line on standard error that says what happened and where.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/output_lines.h"
#include "tests/e2e/quillory_run.h"
#include "tests/service/servers/test_files.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::SizeIs;

struct StoreFailureCase {
  const char* claim;
  std::string code;
  std::string named;  // what the text names, under the state home
  // Prepares the store folder (its path given) before the run; false skips the case.
  bool (*prepare)(const std::string& folder);
};

void PrintTo(const StoreFailureCase& failure, std::ostream* out) { *out << failure.claim; }

class StoreFailureTest : public ::testing::TestWithParam<StoreFailureCase> {
 protected:
  QuillorySandbox sandbox_;
};

TEST_P(StoreFailureTest, TheRunSaysWhatFailedAndWhere) {
  const std::string folder = sandbox_.state_home() + "/quillory";
  if (!GetParam().prepare(folder)) GTEST_SKIP() << "needs root to give the folder away";
  const std::string store = folder + "/jobs.sqlite";
  const std::string store_before = ReadFile(store);

  std::unique_ptr<QuilloryRun> run =
      QuilloryRun::RunToEnd(sandbox_, {"http://127.0.0.1:9/file.bin", "file.bin"});

  EXPECT_EQ(run->exit_status(), 1);
  EXPECT_THAT(run->output_lines(),
              ElementsAre("Initializing BITS Manager", "Enumerating BITS jobs",
                          "Creating Job with display name \"BITS Sample Job\""));
  ASSERT_THAT(run->error_lines(), SizeIs(1));
  std::optional<FailureLine> failure = ParseFailureLine(run->error_lines()[0]);
  ASSERT_TRUE(failure) << run->error_lines()[0];
  EXPECT_EQ(failure->what, "Failed to create the download job");
  EXPECT_EQ(failure->code, GetParam().code);
  EXPECT_THAT(failure->text, HasSubstr(sandbox_.state_home() + GetParam().named));
  // Whatever is there is left as it was.
  EXPECT_TRUE(ReadFile(store) == store_before);
}

INSTANTIATE_TEST_SUITE_P(
    Store, StoreFailureTest,
    ::testing::Values(
        StoreFailureCase{"DamagedStore", "80070570", "/quillory/jobs.sqlite",
                         [](const std::string& folder) {
                           return mkdir(folder.c_str(), 0700) == 0 &&
                                  ReplaceFile(folder + "/jobs.sqlite", std::string(8192, 'x'));
                         }},
        StoreFailureCase{"FolderOpenToOthers", "80070005", "/quillory is open to other users",
                         [](const std::string& folder) {
                           return mkdir(folder.c_str(), 0700) == 0 &&
                                  chmod(folder.c_str(), 0755) == 0;
                         }},
        StoreFailureCase{"FolderOfAnotherUser", "80070005", "/quillory belongs to another user",
                         [](const std::string& folder) {
                           return geteuid() == 0 && mkdir(folder.c_str(), 0700) == 0 &&
                                  chown(folder.c_str(), 65534, 65534) == 0;
                         }}),
    [](const ::testing::TestParamInfo<StoreFailureCase>& param_info) {
      return param_info.param.claim;
    });

}  // namespace
