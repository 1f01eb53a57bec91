// `quillory-service --list`, `--version` and `--help` as users and scripts run them.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>

#include "service/channel/private_directory.h"
#include "service/channel/unix_socket.h"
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

// The listing of quillory-jobs, through the interfaces: the job as every client sees it.
TEST_F(ListCommandTest, ListsTheQueueInBothFormsWithoutALogin) {
  OpenStoreWith(7, u"BITS Sample Job \u2713", u"https://user:secret@example.invalid/f.iso");
  const Run table = RunService({"--list"});
  EXPECT_EQ(table.status, 0) << table.error;
  EXPECT_EQ(table.output.rfind("ID        STATE   DONE  NAME", 0), 0u) << table.output;
  EXPECT_NE(table.output.find("\n00000007  Queued  40%   BITS Sample Job \xE2\x9C\x93  https://"),
            std::string::npos)
      << table.output;
  EXPECT_NE(table.output.find("/tmp/\xC3\xA9t\xC3\xA9.iso\n"), std::string::npos) << table.output;
  const Run json = RunService({"--list", "--json"});
  EXPECT_EQ(json.status, 0) << json.error;
  EXPECT_TRUE(IsJson(json.output)) << json.output;
  EXPECT_EQ(json.output.rfind(
                "{\"format\":1,\"jobs\":[{\"id\":\"{00000007-0001-4002-8304-05060708090A}\"", 0),
            0u)
      << json.output;
  EXPECT_NE(json.output.find("\"url\":\"https://example.invalid/f.iso\""), std::string::npos);
  EXPECT_NE(json.output.find("\"bytes_done\":4096,\"bytes_total\":10000"), std::string::npos);
  for (const Run* run : {&table, &json}) EXPECT_EQ(run->output.find("secret"), std::string::npos);
}

TEST_F(ListCommandTest, ListsWhileTheServiceRunsAndAWriterHoldsTheStore) {
  ServiceChild service({"--foreground"});
  ASSERT_TRUE(WaitUntil(ServiceAnswers, kRunLimit));
  const auto writer = OpenStoreWith(8, u"held", u"http://127.0.0.1/held");
  const Run run = RunService({"--list", "--json"});
  EXPECT_EQ(run.status, 0) << run.error;
  EXPECT_NE(run.output.find("\"name\":\"held\""), std::string::npos) << run.output;
  EXPECT_EQ(run.error, "");
  ASSERT_EQ(kill(service.pid(), SIGTERM), 0);
  EXPECT_EQ(service.Wait(kRunLimit), 0);
}

TEST_F(ListCommandTest, SaysWhenWhatListensOnTheSocketDoesNotAnswer) {
  OpenStoreWith(9, u"waiting", u"http://127.0.0.1/waiting");
  // Listening, never accepting, as a stopped service would.
  std::unique_ptr<PrivateDirectory> runtime;
  ASSERT_EQ(PrivateDirectory::OpenRuntime(&runtime), S_OK);
  std::unique_ptr<SocketListener> listener;
  ASSERT_EQ(
      SocketListener::Listen(*runtime, SocketName(), SocketListener::LiveSocket::kKeep, &listener),
      S_OK);
  for (const char* form : {"", "--json"}) {
    SCOPED_TRACE(form);
    std::vector<std::string> arguments = {"--list"};
    if (form[0] != '\0') arguments.push_back(form);
    const Run run = RunService(arguments);
    EXPECT_EQ(run.status, 0) << run.error;
    EXPECT_NE(run.output.find("waiting"), std::string::npos) << run.output;
    EXPECT_EQ(run.error, "quillory-service: warning: the process " + std::to_string(getpid()) +
                             " that listens on " + SocketPath() +
                             " does not answer: clients transfer their jobs by themselves\n");
  }
}

TEST_F(ListCommandTest, AnEmptyQueueListsNoJobs) {
  const Run table = RunService({"--list"});
  EXPECT_EQ(table.status, 0) << table.error;
  EXPECT_EQ(table.output, "No jobs.\n");
  const Run json = RunService({"--list", "--json"});
  EXPECT_EQ(json.status, 0) << json.error;
  EXPECT_EQ(json.output, "{\"format\":1,\"jobs\":[]}\n");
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
  EXPECT_EQ(run.error.rfind("quillory-service: cannot list the jobs. Error:80070570 - The job "
                            "store is damaged; it was left as it is.",
                            0),
            0u)
      << run.error;
  EXPECT_NE(run.error.find(path), std::string::npos) << run.error;
  EXPECT_EQ(ReadFile(path), garbage);
}

// A service killed between the store file's creation and its first commit leaves a journal
// that a read-only open cannot get past: the listing, which opens the store as every client
// does, undoes it as any writer would, and lists what was committed.
TEST_F(ListCommandTest, AStoreLeftUnfinishedIsUndoneAndListed) {
  std::string path;
  std::string why;
  ASSERT_EQ(PrepareStoreDirectory(&path, &why), S_OK) << why;
  ASSERT_TRUE(LeaveUnfinishedChange(path));

  const Run run = RunService({"--list"});
  EXPECT_EQ(run.status, 0) << run.error;
  EXPECT_EQ(run.output, "No jobs.\n");
  EXPECT_FALSE(std::filesystem::exists(path + "-journal"));
}

// Where nobody may write the store (a read-only volume, as closed to a client as a folder it
// may not write), the listing says it cannot open the queue, names it, and leaves the
// unfinished change for a writer.
TEST_F(ListCommandTest, AStoreLeftUnfinishedOnAReadOnlyVolumeIsLeftForAWriter) {
  std::string path;
  std::string why;
  ASSERT_EQ(PrepareStoreDirectory(&path, &why), S_OK) << why;
  ASSERT_TRUE(LeaveUnfinishedChange(path));
  const std::string journal = ReadFile(path + "-journal");

  const std::optional<std::string> run = RunProgramWithPrivateMounts(
      {{StateDirectory(), StateDirectory(), true}},
      {"/bin/sh", "-c", "\"$0\" --list 2>&1; echo \"exit $?\"", QUILLORY_SERVICE_EXECUTABLE});
  if (!run) GTEST_SKIP() << "no private mount namespaces here";

  EXPECT_TRUE(run->starts_with("quillory-service: cannot list the jobs. Error:")) << *run;
  EXPECT_NE(run->find("The store is the file " + path + "."), std::string::npos) << *run;
  EXPECT_TRUE(run->ends_with("\nexit 1\n")) << *run;
  EXPECT_EQ(ReadFile(path + "-journal"), journal);
}

}  // namespace
