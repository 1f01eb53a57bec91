// `quillory-service --list`, `--version` and `--help` as users and scripts run them.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>

#include "service/store/process_identity.h"
#include "service/store/sqlite_job_store.h"
#include "service/store/store_directory.h"
#include "tests/service/daemon/daemon_test_support.h"
#include "tests/service/servers/private_mounts.h"
#include "tests/service/store/unfinished_change.h"

namespace {

using std::chrono::milliseconds;

constexpr milliseconds kRunLimit{20'000};

class ListCommandTest : public DaemonTest {
 protected:
  struct Run {
    int status;
    std::string output;
    std::string error;
  };

  Run RunService(const std::vector<std::string>& arguments) {
    const std::string output = root_.Join("stdout"), error = root_.Join("stderr");
    ServiceChild child(arguments, error, output);
    const int status = child.Wait(kRunLimit);
    return {status, ReadFile(output), ReadFile(error)};
  }

  std::string StorePath() const { return StateDirectory() + "/jobs.sqlite"; }

  // A store in the user's state directory, made as the service makes it, with one job.
  std::unique_ptr<JobStore> OpenStoreWith(std::uint32_t number, const std::u16string& name,
                                          const std::u16string& url) {
    std::string path;
    std::string why;
    EXPECT_EQ(PrepareStoreDirectory(&path, &why), S_OK) << why;
    std::unique_ptr<JobStore> store;
    EXPECT_EQ(OpenSqliteJobStore(path, &store), S_OK);
    JobRecord job;
    job.id = {number, 1, 0x4002, {0x83, 4, 5, 6, 7, 8, 9, 10}};
    job.display_name = name;
    job.state = BG_JOB_STATE_TRANSFERRING;
    // A process that is gone: nobody holds its token's lock.
    job.transferrer.token = {0xDE, 0xAD};
    job.creation_time = number;
    job.file_count = 1;
    FileRecord file;
    file.remote_name = url;
    file.local_name = u"/tmp/\u00E9t\u00E9.iso";
    file.filled = 4096;
    file.bytes_total = 10'000;
    EXPECT_EQ(store->Write([&] {
      if (HRESULT hr = store->InsertJob(job); FAILED(hr)) return hr;
      return store->InsertFile(job.id, file);
    }),
              S_OK);
    return store;
  }

  // Every file of the state directory and its bytes.
  std::map<std::string, std::string> StateFiles() const {
    std::map<std::string, std::string> files;
    for (const std::string& name : DirectoryEntries(StateDirectory())) {
      files[name] = ReadFile(StateDirectory() + "/" + name);
    }
    return files;
  }

  // True when python3's json module reads `text` as one document.
  bool IsJson(const std::string& text) {
    const std::string path = root_.Join("listing.json");
    EXPECT_TRUE(ReplaceFile(path, text));
    const std::string command =
        "python3 -c 'import json, sys; json.load(open(sys.argv[1], encoding=\"utf-8\"))' " + path;
    return std::system(command.c_str()) == 0;
  }
};

TEST_F(ListCommandTest, VersionAndHelp) {
  const Run version = RunService({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.output, std::string("quillory-service ") + QUILLORY_VERSION + "\n");
  const Run help = RunService({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.output.rfind("usage: quillory-service [--foreground]\n", 0), 0u) << help.output;
  EXPECT_NE(help.output.find("--list"), std::string::npos);
  EXPECT_EQ(help.error, "");
}

TEST_F(ListCommandTest, ABadCommandLineExitsWithTwoAndTheUsage) {
  for (const std::vector<std::string>& arguments :
       std::vector<std::vector<std::string>>{{"--json"}, {"--list", "--foreground"}, {"-l"}}) {
    SCOPED_TRACE(arguments.back());
    const Run run = RunService(arguments);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.output, "");
    EXPECT_NE(run.error.find("usage: quillory-service"), std::string::npos) << run.error;
  }
}

TEST_F(ListCommandTest, ListsTheQueueInBothFormsAndLeavesTheStoreAsItWas) {
  OpenStoreWith(7, u"BITS Sample Job \u2713", u"https://user:secret@example.invalid/f.iso");
  const auto before = StateFiles();
  ASSERT_EQ(before.size(), 1u) << "the store alone, closed";
  const Run table = RunService({"--list"});
  EXPECT_EQ(table.status, 0) << table.error;
  EXPECT_NE(table.output.find("{00000007-0001-4002-8304-05060708090A}  Queued  BITS Sample Job "
                              "\xE2\x9C\x93  0 of 1  4096 of 10000  https://example.invalid/f.iso  "
                              "/tmp/\xC3\xA9t\xC3\xA9.iso\n"),
            std::string::npos)
      << table.output;
  const Run json = RunService({"--list", "--json"});
  EXPECT_EQ(json.status, 0) << json.error;
  EXPECT_TRUE(IsJson(json.output)) << json.output;
  EXPECT_NE(json.output.find("\"bytes_done\":4096,\"bytes_total\":10000"), std::string::npos);
  for (const Run* run : {&table, &json}) EXPECT_EQ(run->output.find("secret"), std::string::npos);
  // Not a byte changed, no -wal or -shm made beside it.
  EXPECT_EQ(StateFiles(), before);
}

TEST_F(ListCommandTest, ListsWhileTheServiceRunsAndAWriterHoldsTheStore) {
  ServiceChild service({"--foreground"});
  ASSERT_TRUE(WaitUntil(ServiceAnswers, kRunLimit));
  const auto writer = OpenStoreWith(8, u"held", u"http://127.0.0.1/held");
  const Run run = RunService({"--list", "--json"});
  EXPECT_EQ(run.status, 0) << run.error;
  EXPECT_NE(run.output.find("\"name\":\"held\""), std::string::npos) << run.output;
  ASSERT_EQ(kill(service.pid(), SIGTERM), 0);
  EXPECT_EQ(service.Wait(kRunLimit), 0);
}

TEST_F(ListCommandTest, NoStoreListsNothingAndCreatesNothing) {
  const Run table = RunService({"--list"});
  EXPECT_EQ(table.status, 0);
  EXPECT_EQ(table.output, "No jobs in " + StorePath() + ".\n");
  const Run json = RunService({"--list", "--json"});
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(json.output, "{\"store\":\"" + StorePath() + "\",\"jobs\":[]}\n");
  EXPECT_EQ(DirectoryEntries(root_.path()).size(), 3u) << "run/ and the two outputs only";
  EXPECT_EQ(DirectoryEntries(root_.Join("state")), std::vector<std::string>{});
}

TEST_F(ListCommandTest, ADamagedStoreIsReportedAndLeftAlone) {
  std::string path;
  std::string why;
  ASSERT_EQ(PrepareStoreDirectory(&path, &why), S_OK) << why;
  const std::string garbage(8192, 'x');
  ASSERT_TRUE(ReplaceFile(path, garbage));
  const Run run = RunService({"--list"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.output, "");
  EXPECT_EQ(run.error,
            "quillory-service: cannot read the job queue. Error:80070570 - The job "
            "store is damaged; it was left as it is. The store is the file " +
                path + ".\n");
  EXPECT_EQ(ReadFile(path), garbage);
}

// A service killed between the store file's creation and its first commit leaves a journal
// that a read-only open cannot get past: the listing, which may write the store, undoes it
// as any writer would, and lists what was committed.
TEST_F(ListCommandTest, AStoreLeftUnfinishedIsUndoneAndListed) {
  std::string path;
  std::string why;
  ASSERT_EQ(PrepareStoreDirectory(&path, &why), S_OK) << why;
  ASSERT_TRUE(LeaveUnfinishedChange(path));

  const Run run = RunService({"--list"});
  EXPECT_EQ(run.status, 0) << run.error;
  EXPECT_EQ(run.output, "No jobs in " + path + ".\n");
  EXPECT_EQ(DirectoryEntries(StateDirectory()), std::vector<std::string>{"jobs.sqlite"});
}

// Where nobody may write the store (a read-only volume), the listing says what the store
// waits for, and no permission error.
TEST_F(ListCommandTest, AStoreLeftUnfinishedOnAReadOnlyVolumeIsReportedForWhatItIs) {
  std::string path;
  std::string why;
  ASSERT_EQ(PrepareStoreDirectory(&path, &why), S_OK) << why;
  ASSERT_TRUE(LeaveUnfinishedChange(path));
  const std::string journal = ReadFile(path + "-journal");

  const std::optional<std::string> run = RunProgramWithPrivateMounts(
      {{StateDirectory(), StateDirectory(), true}},
      {"/bin/sh", "-c", "\"$0\" --list 2>&1; echo \"exit $?\"", QUILLORY_SERVICE_EXECUTABLE});
  if (!run) GTEST_SKIP() << "no private mount namespaces here";

  EXPECT_EQ(*run,
            "quillory-service: cannot read the job queue. Error:80070015 - The job store holds "
            "a change that a process left unfinished when it stopped; the next process that "
            "may write the store undoes it. The store is the file " +
                path + ".\nexit 1\n");
  EXPECT_EQ(ReadFile(path + "-journal"), journal);
}

}  // namespace
