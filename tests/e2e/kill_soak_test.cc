// Kills at random moments of downloads from the fault server: SIGKILL to the tool or to the
// service it started, again and again on one queue. After every kill the store opens and
// passes SQLite's integrity check and the destination is absent or the whole file; then the
// runs recover as the README promises: a killed tool's job is listed and cancelled by the next
// run, which deletes its temporary file and leaves the queue empty for the run after, which
// downloads; a killed service is started again by the tool that polls, and the download ends
// whole. Each lane is one test of its own queue, server and seed, so that lanes run in
// parallel under ctest.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/download_checks.h"
#include "tests/e2e/output_lines.h"
#include "tests/e2e/quillory_run.h"
#include "tests/service/servers/fault_server.h"
#include "tests/service/servers/test_files.h"

namespace {

using std::chrono::milliseconds;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

constexpr int kKillsPerLane = 5;
constexpr std::size_t kFileBytes = 600'000;
// About 1.2 seconds a download: the first polls see it under way, the one after
// 2.5 seconds sees it transferred and completes it.
constexpr char kPace[] = "?rate=500000";
// Up to a little past that completion, so that some kills land in Complete itself.
constexpr int kLatestToolKillMs = 2700;
constexpr int kLatestServiceKillMs = 1500;
// No cycle starts after this; a lane ends well within a minute.
constexpr auto kLaneLimit = std::chrono::seconds(40);

bool Exists(const std::string& path) {
  struct stat status {};
  return lstat(path.c_str(), &status) == 0;
}

// SQLite's own check of the whole file, read-only, beside whatever process writes it.
std::string IntegrityCheck(const std::string& path) {
  sqlite3* database = nullptr;
  std::string result;
  if (sqlite3_open_v2(path.c_str(), &database, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    result = std::string("cannot open: ") + sqlite3_errmsg(database);
  } else {
    sqlite3_busy_timeout(database, 5000);
    const auto collect = [](void* out, int columns, char** values, char**) {
      auto* text = static_cast<std::string*>(out);
      for (int i = 0; i < columns; ++i) *text += values[i] != nullptr ? values[i] : "NULL";
      return 0;
    };
    char* error = nullptr;
    if (sqlite3_exec(database, "PRAGMA integrity_check", collect, &result, &error) != SQLITE_OK) {
      result = std::string("check failed: ") + (error != nullptr ? error : "");
      sqlite3_free(error);
    }
  }
  sqlite3_close(database);
  return result;
}

class KillSoakTest : public ::testing::TestWithParam<unsigned> {
 protected:
  void SetUp() override {
    content_ = RandomContent(kFileBytes, GetParam());
    ASSERT_TRUE(ReplaceFile(served_.Join("soak.bin"), content_));
    server_ = FaultServer::Start(served_.path());
    ASSERT_NE(server_, nullptr);
    url_ = server_->HttpUrl(std::string("/files/soak.bin") + kPace);
    destination_ = sandbox_.WorkPath("soak.bin");
  }

  // The listing a script reads: its number of jobs, -1 when the store cannot be read.
  int ListedJobs() {
    std::unique_ptr<QuilloryRun> run =
        QuilloryRun::RunToEnd(sandbox_, {"--list", "--json"}, kServiceProgram);
    if (run == nullptr || run->exit_status() != 0 || run->output_lines().size() != 1) return -1;
    const std::string& json = run->output_lines()[0];
    int jobs = 0;
    for (std::size_t at = 0; (at = json.find("{\"id\":", at)) != std::string::npos; ++at) ++jobs;
    return jobs;
  }

  // What must hold after any kill, whatever it hit.
  void ExpectSoundAfterKill(const std::string& what) {
    SCOPED_TRACE(what);
    const std::string store = sandbox_.state_home() + "/quillory/jobs.sqlite";
    if (Exists(store)) {
      EXPECT_EQ(IntegrityCheck(store), "ok");
    }
    EXPECT_GE(ListedJobs(), 0) << "the store does not open";
    if (Exists(destination_)) {
      EXPECT_TRUE(ReadFile(destination_) == content_) << "the destination is not the whole file";
    }
  }

  // The run after a kill of the tool: it lists and cancels the job left behind, which deletes
  // the temporary file; or, when the kill came before the job was made or after it was
  // completed, it downloads.
  void ExpectNextRunRecovers(const std::string& what) {
    SCOPED_TRACE(what);
    const bool left_a_job = ListedJobs() > 0;
    std::printf("the kill left %s\n", left_a_job ? "a job" : "no job");
    if (!left_a_job) unlink(destination_.c_str());
    std::unique_ptr<QuilloryRun> next = QuilloryRun::RunToEnd(sandbox_, {url_, "soak.bin"});
    ASSERT_NE(next, nullptr);
    if (left_a_job) {
      EXPECT_EQ(next->exit_status(), 0);
      EXPECT_THAT(next->output_lines(), ElementsAreArray(ListingOfTheSampleJob()));
      EXPECT_THAT(next->error_lines(), IsEmpty());
      // No temporary file is left; a destination that Complete put in place before the kill
      // stays.
      for (const std::string& entry : DirectoryEntries(sandbox_.work())) {
        EXPECT_EQ(entry, "soak.bin") << "left in the working folder";
      }
      EXPECT_EQ(ListedJobs(), 0) << "the queue is not empty for the run after";
    } else {
      ExpectDownloaded(*next, destination_, content_);
      ExpectNoTemporaryFiles();
    }
  }

  void ExpectNoTemporaryFiles() {
    EXPECT_THAT(DirectoryEntries(sandbox_.work()), ElementsAreArray({"soak.bin"}));
  }

  // A kill of the tool `delay` after it started; false when it had ended by itself first.
  bool KillTheTool(milliseconds delay) {
    // A destination found after the kill is then this run's.
    unlink(destination_.c_str());
    std::unique_ptr<QuilloryRun> run = QuilloryRun::Start(sandbox_, {url_, "soak.bin"});
    EXPECT_NE(run, nullptr);
    if (run == nullptr) return false;
    // Read until the moment, then killed there (SIGKILL), unless it ended first.
    if (run->WaitForExit(delay)) {
      ExpectDownloaded(*run, destination_, content_);
      return false;
    }
    ExpectSoundAfterKill("after the tool was killed at " + std::to_string(delay.count()) + " ms");
    ExpectNextRunRecovers("the runs after the tool was killed");
    return true;
  }

  // A kill of the service `delay` after it came up; the tool that polls starts it again and
  // its download ends whole. False when no service was there to kill.
  bool KillTheService(milliseconds delay) {
    unlink(destination_.c_str());
    std::unique_ptr<QuilloryRun> run = QuilloryRun::Start(sandbox_, {url_, "soak.bin"});
    EXPECT_NE(run, nullptr);
    if (run == nullptr) return false;
    pid_t service = 0;
    const auto deadline = std::chrono::steady_clock::now() + kLineLimit;
    while (service == 0 && std::chrono::steady_clock::now() < deadline) {
      const std::vector<pid_t> running = sandbox_.RunningServices();
      if (!running.empty()) service = running.front();
      std::this_thread::sleep_for(milliseconds(5));
    }
    EXPECT_NE(service, 0) << "no service came up";
    if (service == 0) return false;
    std::this_thread::sleep_for(delay);
    KillChild(service);
    ExpectSoundAfterKill("after the service was killed at " + std::to_string(delay.count()) +
                         " ms");
    EXPECT_TRUE(run->WaitForExit());
    ExpectDownloaded(*run, destination_, content_);
    ExpectNoTemporaryFiles();
    return true;
  }

  // The sandbox goes last: it ends the services once everything else has let go.
  QuillorySandbox sandbox_;
  TemporaryDirectory served_;
  std::unique_ptr<FaultServer> server_;
  std::string content_;
  std::string url_;
  std::string destination_;
};

TEST_P(KillSoakTest, EveryKillLeavesASoundStoreAndTheNextRunsRecover) {
  std::mt19937 random(GetParam());
  const auto started = std::chrono::steady_clock::now();
  int kills = 0;
  for (int cycle = 0; kills < kKillsPerLane && cycle < 3 * kKillsPerLane; ++cycle) {
    // Bounded in time as well: a slow machine gets fewer kills, not a failure.
    if (std::chrono::steady_clock::now() - started > kLaneLimit) {
      std::printf("stopped at the time limit after %d kills\n", kills);
      break;
    }
    const bool tool = random() % 2 == 0;
    const milliseconds delay(std::uniform_int_distribution<int>(
        0, tool ? kLatestToolKillMs : kLatestServiceKillMs)(random));
    SCOPED_TRACE("seed " + std::to_string(GetParam()) + ", cycle " + std::to_string(cycle));
    const bool killed = tool ? KillTheTool(delay) : KillTheService(delay);
    // Which moments the lane hit, for the log of a failure.
    std::printf("cycle %d: %s %s at %lld ms\n", cycle, killed ? "killed" : "did not kill",
                tool ? "the tool" : "the service", static_cast<long long>(delay.count()));
    if (killed) ++kills;
    if (HasFatalFailure() || HasNonfatalFailure()) break;
  }
  EXPECT_GE(kills, 1) << "no kill landed";

  // Whatever the last kill left, the queue is ready: a run downloads the file whole.
  unlink(destination_.c_str());
  std::unique_ptr<QuilloryRun> last = QuilloryRun::RunToEnd(sandbox_, {url_, "soak.bin"});
  ASSERT_NE(last, nullptr);
  ExpectDownloaded(*last, destination_, content_);
  ExpectNoTemporaryFiles();
}

// Four lanes of five kills: twenty kills, each lane on a queue of its own.
INSTANTIATE_TEST_SUITE_P(Lanes, KillSoakTest, ::testing::Values(1u, 2u, 3u, 4u));

}  // namespace
