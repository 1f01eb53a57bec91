// A queue that cannot be used, end to end: a damaged store, a store folder that is refused or
// a store whose file system is full ends the run with one line on standard error that says
// what happened and where.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/output_lines.h"
#include "tests/e2e/quillory_run.h"
#include "tests/service/servers/scratch_file_system.h"
#include "tests/service/servers/test_files.h"

namespace {

using ::testing::AnyOf;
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

// The store's file system full (1 KiB blocks, the store there from an earlier run): the run
// fails in words that name the store, or gets by in the room the store has, whatever little
// room is left; it is never ended by a signal, nor told of an input/output error.
TEST(FullStoreTest, TheRunSaysTheDiskIsFullAndNamesTheStore) {
  for (const std::uint64_t spare : {std::uint64_t{0}, std::uint64_t{10} << 10}) {
    SCOPED_TRACE(spare);
    std::string why;
    const std::optional<std::string> result = RunOnScratchFileSystem(
        {},
        [&](ScratchFileSystem& file_system) -> std::string {
          QuillorySandbox sandbox;
          sandbox.SetVariable("XDG_STATE_HOME", file_system.path());
          const std::string store = file_system.Join("quillory/jobs.sqlite");
          const std::string source = sandbox.WorkPath("source.bin");
          if (!ReplaceFile(source, RandomContent(4096, 2))) return "no source";
          const std::string url = "file://" + source;
          // An earlier run made the store and left no job in it.
          if (QuilloryRun::RunToEnd(sandbox, {url, "first.bin"})->exit_status() != 0) {
            return "the earlier run failed";
          }
          if (!file_system.Fill(spare)) return "not filled";
          std::unique_ptr<QuilloryRun> run = QuilloryRun::RunToEnd(sandbox, {url, "second.bin"});
          if (run == nullptr) return "no run";
          if (run->exit_status() == 0) {
            return ReadFile(sandbox.WorkPath("second.bin")) == ReadFile(source) ? "got by" : "lost";
          }
          if (run->exit_status() != 1) return "exit status " + std::to_string(run->exit_status());
          if (run->error_lines().size() != 1) return "not one line on standard error";
          const std::optional<FailureLine> failure = ParseFailureLine(run->error_lines()[0]);
          if (!failure || failure->code != "80070070" ||
              failure->text.find(store) == std::string::npos) {
            return "the line says: " + run->error_lines()[0];
          }
          return "full, named";
        },
        &why);
    if (!result) GTEST_SKIP() << why;
    EXPECT_THAT(*result, AnyOf("full, named", "got by"));
  }
}

}  // namespace
