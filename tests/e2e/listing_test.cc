// The listing path end to end: a run that finds the sample job left in the queue lists it,
// cancels it and downloads nothing, so that the run after it downloads again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/download_checks.h"
#include "tests/e2e/output_lines.h"
#include "tests/e2e/quillory_run.h"
#include "tests/service/servers/fault_server.h"
#include "tests/service/servers/test_files.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

bool IsProgressLine(const std::string& line) {
  std::optional<OutputLine> parsed = ParseOutputLine(line);
  return parsed && parsed->kind == LineKind::kProgress;
}

class ListingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ReplaceFile(served_.Join("file.bin"), content_));
    server_ = FaultServer::Start(served_.path());
    ASSERT_NE(server_, nullptr);
  }

  // A download that sends its first 64 KiB and then nothing more, for ten minutes: its job
  // stays in the queue, transferring, for as long as a test needs.
  std::unique_ptr<QuilloryRun> StartStalledDownload() {
    std::unique_ptr<QuilloryRun> run = QuilloryRun::Start(
        sandbox_, {server_->HttpUrl("/files/file.bin?stall_after=65536"), local_});
    EXPECT_NE(run, nullptr);
    if (run != nullptr) {
      EXPECT_TRUE(run->WaitForOutputLine(IsProgressLine)) << "the download never got under way";
    }
    return run;
  }

  // The listing run: the sample job listed and cancelled, status 0, and no download: the
  // server was not asked for its file, and nothing was written for it.
  void ExpectListingRun() {
    const std::string other_local = sandbox_.WorkPath("other.bin");
    std::unique_ptr<QuilloryRun> run =
        QuilloryRun::RunToEnd(sandbox_, {server_->HttpUrl("/files/other.bin"), other_local});
    ASSERT_NE(run, nullptr);
    EXPECT_EQ(run->exit_status(), 0);
    EXPECT_THAT(run->output_lines(), testing::ElementsAreArray(ListingOfTheSampleJob()));
    EXPECT_THAT(run->error_lines(), IsEmpty());
    EXPECT_EQ(server_->Record("/files/other.bin").requests, 0);
  }

  // The run after the listing: the queue is free again, so it downloads the whole file.
  void ExpectDownloadAgain() {
    std::unique_ptr<QuilloryRun> run =
        QuilloryRun::RunToEnd(sandbox_, {server_->HttpUrl("/files/file.bin"), local_});
    ASSERT_NE(run, nullptr);
    ExpectDownloaded(*run, local_, content_);
    EXPECT_THAT(DirectoryEntries(sandbox_.work()), ElementsAre("file.bin"));
  }

  QuillorySandbox sandbox_;
  TemporaryDirectory served_;
  std::string content_ = RandomContent(1 << 20, 6);
  std::string local_ = sandbox_.WorkPath("file.bin");
  std::unique_ptr<FaultServer> server_;
};

TEST_F(ListingTest, DownloadKilledMidwayIsCancelledByTheNextRunAndTheOneAfterDownloads) {
  std::unique_ptr<QuilloryRun> killed = StartStalledDownload();
  ASSERT_NE(killed, nullptr);
  killed->Kill();
  // The killed run's job is still in the queue, with its temporary file beside the
  // destination and the destination itself not there.
  EXPECT_THAT(DirectoryEntries(sandbox_.work()), SizeIs(1));
  EXPECT_THAT(DirectoryEntries(sandbox_.work()), ::testing::Not(::testing::Contains("file.bin")));

  ExpectListingRun();
  // Cancelling the job removed its temporary file, and the listing wrote nothing.
  EXPECT_THAT(DirectoryEntries(sandbox_.work()), IsEmpty());

  ExpectDownloadAgain();
}

TEST_F(ListingTest, SecondRunCancelsTheJobOfARunStillDownloading) {
  std::unique_ptr<QuilloryRun> first = StartStalledDownload();
  ASSERT_NE(first, nullptr);

  ExpectListingRun();

  // The first run sees its job cancelled and gives up: one line on standard error naming the
  // failure, status 1, and no file.
  ASSERT_TRUE(first->WaitForExit()) << "the first run went on after its job was cancelled";
  EXPECT_EQ(first->exit_status(), 1);
  ASSERT_THAT(first->error_lines(), SizeIs(1));
  std::optional<FailureLine> failure = ParseFailureLine(first->error_lines()[0]);
  ASSERT_TRUE(failure) << first->error_lines()[0];
  EXPECT_EQ(failure->what, "The download job was cancelled before its file was delivered");
  DownloadTranscript transcript;
  EXPECT_TRUE(
      ParseDownloadTranscript(first->output_lines(), DownloadEnding::kFinalState, &transcript));
  EXPECT_THAT(DirectoryEntries(sandbox_.work()), IsEmpty());

  ExpectDownloadAgain();
}

}  // namespace
