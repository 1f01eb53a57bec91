// Two processes of one user on one store: what one does the other sees, a transfer belongs to
// the process that resumed it, and a job outlives the process that was transferring it.
#include <dirent.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/com/task_memory.h"
#include "service/store/process_identity.h"
#include "service/store/sqlite_job_store.h"
#include "tests/service/client_process.h"
#include "tests/service/job_id_text.h"
#include "tests/service/owned_interface.h"
#include "tests/service/servers/fault_server.h"
#include "tests/service/service_test_support.h"

namespace {

constexpr std::size_t kContentBytes = 2 << 20;
// Well into the file and not on a boundary of the engine's write batches.
const std::string kStallAfter = "1200000";

GUID IdOf(IBackgroundCopyJob* job) {
  GUID id = GUID_NULL;
  EXPECT_EQ(job->GetId(&id), S_OK);
  return id;
}

std::string TemporaryNameOf(IBackgroundCopyJob* job) {
  Owned<IEnumBackgroundCopyFiles> files;
  if (FAILED(job->EnumFiles(files.Out()))) return {};
  Owned<IBackgroundCopyFile> file;
  std::string name;
  if (files->Next(1, file.Out(), nullptr) == S_OK) {
    Owned<IBackgroundCopyFile3> third;
    if (SUCCEEDED(file->QueryInterface(IID_IBackgroundCopyFile3, third.OutUntyped()))) {
      LPWSTR text = nullptr;
      if (SUCCEEDED(third->GetTemporaryName(&text))) {
        name = std::string(text, text + std::char_traits<char16_t>::length(text));
        CoTaskMemFree(text);
      }
    }
  }
  return name;
}

// True while process `pid` has `path` open (even after the name was removed).
bool HoldsOpen(pid_t pid, const std::string& path) {
  std::string directory = "/proc/" + std::to_string(pid) + "/fd";
  DIR* listing = opendir(directory.c_str());
  if (listing == nullptr) return false;
  bool found = false;
  while (dirent* entry = readdir(listing)) {
    char target[PATH_MAX];
    ssize_t length = readlink((directory + "/" + entry->d_name).c_str(), target, sizeof target - 1);
    if (length <= 0) continue;
    std::string name(target, static_cast<std::size_t>(length));
    if (name == path || name == path + " (deleted)") found = true;
  }
  closedir(listing);
  return found;
}

std::string StorePath(const ServiceTestEnvironment& environment) {
  return environment.state_home() + "/quillory/jobs.sqlite";
}

// Job `id` as the store holds it; an empty record when it cannot be read.
JobRecord StoredJob(const ServiceTestEnvironment& environment, const GUID& id) {
  std::unique_ptr<JobStore> store;
  JobRecord record;
  if (FAILED(OpenSqliteJobStore(StorePath(environment), &store)) ||
      FAILED(store->LoadJob(id, &record))) {
    return JobRecord();
  }
  return record;
}

// The lock file of the process that the store says transfers job `id`; empty when none does.
std::string TransferrerLockOf(const ServiceTestEnvironment& environment, const GUID& id) {
  const ProcessIdentity transferrer = StoredJob(environment, id).transferrer;
  if (transferrer.empty()) return {};
  return ProcessLockPath(transferrer.store_directory, transferrer.token);
}

bool Exists(const std::string& path) { return !path.empty() && access(path.c_str(), F_OK) == 0; }

UINT64 BytesTransferred(IBackgroundCopyJob* job) {
  BG_JOB_PROGRESS progress{};
  EXPECT_EQ(job->GetProgress(&progress), S_OK);
  return progress.BytesTransferred;
}

TEST(CrossProcess, JobsPersistAcrossProcesses) {
  ServiceTestEnvironment environment;
  std::string source = environment.files().Join("source");
  std::string local = environment.files().Join("out");
  ASSERT_TRUE(ReplaceFile(source, "made elsewhere"));
  GUID id = CreateJobInClient("job of another process", "its description", FileUrl(source), local);
  ASSERT_NE(id, GUID_NULL);

  // The client has ended; its job is in the store.
  Owned<IBackgroundCopyJob> job;
  ASSERT_EQ(environment.manager()->GetJob(id, job.Out()), S_OK);
  LPWSTR text = nullptr;
  ASSERT_EQ(job->GetDisplayName(&text), S_OK);
  EXPECT_EQ(std::u16string(text), u"job of another process");
  CoTaskMemFree(text);
  ASSERT_EQ(job->GetDescription(&text), S_OK);
  EXPECT_EQ(std::u16string(text), u"its description");
  CoTaskMemFree(text);
  EXPECT_EQ(StateOf(job), BG_JOB_STATE_SUSPENDED);

  // What this process does, a new one sees.
  ASSERT_EQ(job->SetDescription(u"changed here"), S_OK);
  ASSERT_EQ(job->Resume(), S_OK);
  ASSERT_TRUE(WaitFor([&] { return StateOf(job) == BG_JOB_STATE_TRANSFERRED; }));
  EXPECT_EQ(ClientProcess::Run({"show", JobIdHex(id)}),
            (std::vector<std::string>{"state 6", "name job of another process",
                                      "description changed here",
                                      "file " + FileUrl(source) + " " + local, "end"}));
  ASSERT_EQ(job->Complete(), S_OK);
  EXPECT_EQ(ReadFile(local), "made elsewhere");
  // Ended: out of the queue for every process.
  EXPECT_TRUE(ClientProcess::Run({"show", JobIdHex(id)}).empty());
}

// A Cancel or Complete here reaches the client that transfers the job: its transfer stops
// (it lets go of the temporary file) and its job reads as ended.
TEST(CrossProcess, AnEndFromAnotherProcessStopsTheTransfer) {
  struct Case {
    const char* name;
    HRESULT (IBackgroundCopyJob::*end)();
    HRESULT result;
    BG_JOB_STATE state;
  };
  const Case cases[] = {
      {"Cancel", &IBackgroundCopyJob::Cancel, S_OK, BG_JOB_STATE_CANCELLED},
      {"Complete", &IBackgroundCopyJob::Complete, BG_S_PARTIAL_COMPLETE, BG_JOB_STATE_ACKNOWLEDGED},
  };
  ServiceTestEnvironment environment;
  ASSERT_TRUE(ReplaceFile(environment.files().Join("source"), RandomContent(kContentBytes, 4)));
  std::unique_ptr<FaultServer> server = FaultServer::Start(environment.files().path());
  ASSERT_NE(server, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string local = environment.files().Join(std::string("out-") + c.name);
    Owned<IBackgroundCopyJob> job(environment.CreateJobWithFile(
        server->HttpUrl("/files/source?times=100&stall_after=" + kStallAfter), local));
    ASSERT_NE(job, nullptr);
    std::unique_ptr<ClientProcess> client =
        ClientProcess::Start({"watch", JobIdHex(IdOf(job)), "resume"});
    ASSERT_NE(client, nullptr);
    std::string result;
    ASSERT_TRUE(client->Expect("resume ", &result));
    EXPECT_EQ(result, "00000000");
    ASSERT_TRUE(client->Expect("state 2"));
    std::string temporary = TemporaryNameOf(job);
    ASSERT_FALSE(temporary.empty());
    ASSERT_TRUE(WaitFor([&] { return HoldsOpen(client->pid(), temporary); }));

    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ((job->*c.end)(), c.result);
    EXPECT_EQ(StateOf(job), c.state);
    EXPECT_TRUE(client->Expect("state " + std::to_string(c.state)));
    EXPECT_TRUE(WaitFor([&] { return !HoldsOpen(client->pid(), temporary); }));
    auto stopped = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    // For the log only: the promise is "well inside a second", which no test can hold to.
    RecordProperty(std::string(c.name) + "_stopped_after_ms", static_cast<int>(stopped.count()));
    EXPECT_NE(access(temporary.c_str(), F_OK), 0);
    EXPECT_NE(access(local.c_str(), F_OK), 0);
  }
}

TEST(CrossProcess, AKilledTransferReadsQueuedAndGoesOnWhereItStopped) {
  ServiceTestEnvironment environment;
  std::string content = RandomContent(kContentBytes, 5);
  ASSERT_TRUE(ReplaceFile(environment.files().Join("source"), content));
  std::unique_ptr<FaultServer> server = FaultServer::Start(environment.files().path());
  ASSERT_NE(server, nullptr);
  // Only the first request stalls.
  std::string local = environment.files().Join("out");
  Owned<IBackgroundCopyJob> job(environment.CreateJobWithFile(
      server->HttpUrl("/files/source?stall_after=" + kStallAfter), local));
  ASSERT_NE(job, nullptr);
  GUID id = IdOf(job);
  std::unique_ptr<ClientProcess> client = ClientProcess::Start({"watch", JobIdHex(id), "resume"});
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->Expect("state 2"));
  // Its progress reaches the store while its transfer waits for more bytes.
  ASSERT_TRUE(WaitFor([&] { return BytesTransferred(job) > 0; }));
  const std::string lock = TransferrerLockOf(environment, id);
  EXPECT_TRUE(Exists(lock));
  client->Kill();

  // Dead at once, and whoever found it so cleared its lock file.
  EXPECT_EQ(StateOf(job), BG_JOB_STATE_QUEUED);
  EXPECT_FALSE(Exists(lock));
  std::vector<std::string> shown = ClientProcess::Run({"show", JobIdHex(id)});
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown[0], "state 0");
  UINT64 filled = BytesTransferred(job);
  ASSERT_GT(filled, 0u);

  ASSERT_EQ(job->Resume(), S_OK);
  ASSERT_TRUE(WaitFor([&] { return StateOf(job) == BG_JOB_STATE_TRANSFERRED; }));
  FaultServer::PathRecord record = server->Record("/files/source");
  EXPECT_EQ(record.requests, 2);
  EXPECT_EQ(record.Header("Range"), "bytes=" + std::to_string(filled) + "-");
  ASSERT_EQ(job->Complete(), S_OK);
  EXPECT_TRUE(ReadFile(local) == content);
}

// A client process that transfers a job and hangs (SIGSTOP) while it holds a bit of the body
// that it has not written out yet: a transferrer that will lose the job and not see so until
// it goes on (Continue). Its source is then replaced by a new, shorter version, which the
// next transfer starts over with.
class HungTransferrer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ReplaceFile(source_, RandomContent(kContentBytes, 6)));
    server_ = FaultServer::Start(environment_.files().path());
    ASSERT_NE(server_, nullptr);
    job_ = Owned<IBackgroundCopyJob>(environment_.CreateJobWithFile(
        server_->HttpUrl("/files/source?stall_after=" + kStallAfter), local_));
    ASSERT_NE(job_, nullptr);
    client_ = ClientProcess::Start({"watch", JobIdHex(IdOf(job_)), "resume"});
    ASSERT_NE(client_, nullptr);
    ASSERT_TRUE(client_->Expect("state 2"));
    // The stall leaves the client holding the body past its last whole write batch.
    constexpr UINT64 kWrittenOut = 4 * (256 << 10);
    ASSERT_TRUE(WaitFor([&] {
      return server_->Record("/files/source").body_bytes == std::stoull(kStallAfter) &&
             BytesTransferred(job_) == kWrittenOut;
    }));
    temporary_ = TemporaryNameOf(job_);
    ASSERT_FALSE(temporary_.empty());
    ASSERT_EQ(kill(client_->pid(), SIGSTOP), 0);
    stopped_ = true;
    ASSERT_TRUE(ReplaceFile(source_, content_));
  }
  void TearDown() override { Continue(); }

  // The client goes on: it sees that the job left it, writes out what it held, and lets go
  // of the file.
  void Continue() {
    if (!stopped_) return;
    stopped_ = false;
    EXPECT_EQ(kill(client_->pid(), SIGCONT), 0);
    EXPECT_TRUE(WaitFor([&] { return !HoldsOpen(client_->pid(), temporary_); }));
  }

  ServiceTestEnvironment environment_;
  const std::string source_ = environment_.files().Join("source");
  const std::string local_ = environment_.files().Join("out");
  const std::string content_ = RandomContent(300 << 10, 7);
  std::unique_ptr<FaultServer> server_;
  Owned<IBackgroundCopyJob> job_;
  std::unique_ptr<ClientProcess> client_;
  std::string temporary_;
  bool stopped_ = false;
};

// A Suspend and a Resume here while the other process hangs: the process here takes the file
// over only once the other has let go of it, so that the bytes that one writes out as it
// stops never land in the file after it was cut for the new version.
TEST_F(HungTransferrer, AResumeElsewhereWaitsForItToLetGoOfTheFile) {
  ASSERT_EQ(job_->Suspend(), S_OK);
  ASSERT_EQ(job_->Resume(), S_OK);
  // Nothing is fetched while the other process still has the file; the wait is long enough
  // for the whole transfer that a resume could have made meanwhile.
  EXPECT_FALSE(
      WaitFor([&] { return StateOf(job_) == BG_JOB_STATE_TRANSFERRED; }, std::chrono::seconds(1)));
  EXPECT_EQ(server_->Record("/files/source").requests, 1);

  Continue();
  ASSERT_TRUE(WaitFor([&] { return StateOf(job_) == BG_JOB_STATE_TRANSFERRED; }));
  EXPECT_EQ(server_->Record("/files/source").requests, 2);
  ASSERT_EQ(job_->Complete(), S_OK);
  EXPECT_TRUE(ReadFile(local_) == content_);
}

// With its temporary file gone the job starts over in a new one at once and is transferred
// before the other process goes on: what that one saves as it stops is refused, and the file
// that is in stays in.
TEST_F(HungTransferrer, WhatItSavesAsItStopsNeverUndoesALaterTransfer) {
  ASSERT_EQ(unlink(temporary_.c_str()), 0);
  ASSERT_EQ(job_->Suspend(), S_OK);
  ASSERT_EQ(job_->Resume(), S_OK);
  ASSERT_TRUE(WaitFor([&] { return StateOf(job_) == BG_JOB_STATE_TRANSFERRED; }));

  Continue();
  EXPECT_EQ(StateOf(job_), BG_JOB_STATE_TRANSFERRED);
  ASSERT_EQ(job_->Complete(), S_OK);
  EXPECT_TRUE(ReadFile(local_) == content_);
}

// A process in a pid namespace of its own, as in another container on the same home
// directory: its pid names nothing here, yet its claim reads alive for as long as it lives.
TEST(CrossProcess, AClaimFromAnotherPidNamespaceReadsAliveUntilItsProcessDies) {
  if (geteuid() != 0) GTEST_SKIP() << "a pid namespace needs root";
  ServiceTestEnvironment environment;
  ASSERT_TRUE(ReplaceFile(environment.files().Join("source"), RandomContent(kContentBytes, 6)));
  std::unique_ptr<FaultServer> server = FaultServer::Start(environment.files().path());
  ASSERT_NE(server, nullptr);
  IBackgroundCopyJob* job = environment.CreateJobWithFile(
      server->HttpUrl("/files/source?times=100&stall_after=" + kStallAfter),
      environment.files().Join("out"));
  ASSERT_NE(job, nullptr);
  const GUID id = IdOf(job);
  std::unique_ptr<ChildProcess> unshare = ChildProcess::Start(
      {"unshare", "--pid", "--fork", QUILLORY_SERVICE_CLIENT, "watch", JobIdHex(id), "resume"});
  ASSERT_NE(unshare, nullptr);
  std::string line;
  std::vector<std::string> lines;
  while (unshare->ReadLine(&line, std::chrono::seconds(60)) && line != "state 2") {
    lines.push_back(line);
  }
  if (lines.empty()) GTEST_SKIP() << "no pid namespaces here";
  ASSERT_EQ(line, "state 2");
  // The first process of its namespace.
  EXPECT_EQ(lines[0], "pid 1");

  const std::string lock = TransferrerLockOf(environment, id);
  EXPECT_TRUE(Exists(lock));
  EXPECT_EQ(StateOf(job), BG_JOB_STATE_TRANSFERRING);
  // Looked at again by a reader in another process.
  EXPECT_EQ(ClientProcess::Run({"show", JobIdHex(id)}).at(0), "state 2");

  // Killing the first process of the namespace ends all of it, with no chance to clean up.
  const std::string children = ReadFile("/proc/" + std::to_string(unshare->pid()) + "/task/" +
                                        std::to_string(unshare->pid()) + "/children");
  const pid_t inside = static_cast<pid_t>(std::atol(children.c_str()));
  ASSERT_GT(inside, 0);
  ASSERT_EQ(kill(inside, SIGKILL), 0);
  ASSERT_TRUE(WaitFor([&] { return !unshare->Running(); }));
  EXPECT_EQ(StoredJob(environment, id).state, BG_JOB_STATE_TRANSFERRING);
  EXPECT_EQ(StateOf(job), BG_JOB_STATE_QUEUED);
  EXPECT_FALSE(Exists(lock));
  ASSERT_EQ(job->Cancel(), S_OK);
  job->Release();
}

// The client's proxy goes with the job: a job resumed by a client whose http_proxy names the
// fault server's proxy goes through that proxy when this process, whose own http_proxy names
// a proxy that refuses every connection, takes it over. The proxy's password stays in the
// memory of the client: never in the store, nor in a text.
TEST(CrossProcess, TheClientsProxyGoesWithTheJobAndItsPasswordNowhere) {
  ServiceTestEnvironment environment;
  const std::string content = RandomContent(kContentBytes, 7);
  ASSERT_TRUE(ReplaceFile(environment.files().Join("source"), content));
  std::unique_ptr<FaultServer> server = FaultServer::Start(environment.files().path());
  ASSERT_NE(server, nullptr);
  const std::string local = environment.files().Join("out");
  // The host of the URL has no address: only a proxy can reach it.
  IBackgroundCopyJob* job = environment.CreateJobWithFile(
      "http://files.example.invalid/files/source?stall_after=" + kStallAfter, local);
  ASSERT_NE(job, nullptr);
  const GUID id = IdOf(job);
  const std::string proxy = "127.0.0.1:" + std::to_string(server->http_port());
  // Whatever the test's end, later jobs of this process are resumed without it.
  struct Unset {
    ~Unset() { unsetenv("http_proxy"); }
  } unset;
  setenv("http_proxy", ("http://tester:pr0xy-secret@" + proxy).c_str(), 1);
  std::unique_ptr<ClientProcess> client = ClientProcess::Start({"watch", JobIdHex(id), "resume"});
  RefusingPort dead_proxy;
  setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(dead_proxy.port())).c_str(), 1);
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->Expect("state 2"));
  ASSERT_TRUE(WaitFor([&] { return BytesTransferred(job) > 0; }));
  client->Kill();
  const FaultServer::PathRecord first = server->Record("/files/source");
  EXPECT_EQ(first.target, "http://files.example.invalid/files/source?stall_after=" + kStallAfter);
  EXPECT_TRUE(first.HasHeader("Proxy-Authorization"));

  // Taken over as the service takes over the jobs of a client that is gone: by the store.
  {
    std::unique_ptr<JobStore> store;
    ASSERT_EQ(OpenSqliteJobStore(StorePath(environment), &store), S_OK);
    JobRecord record;
    ASSERT_EQ(store->LoadJob(id, &record), S_OK);
    EXPECT_EQ(record.environment.Get("http_proxy"), "http://" + proxy + "/");
    record.state = BG_JOB_STATE_QUEUED;
    record.transferrer = CurrentProcess();
    ASSERT_EQ(store->UpdateJob(record), S_OK);
  }
  ASSERT_TRUE(WaitFor([&] { return StateOf(job) == BG_JOB_STATE_TRANSFERRED; }));
  const FaultServer::PathRecord second = server->Record("/files/source");
  EXPECT_EQ(second.requests, 2);
  EXPECT_EQ(second.target, first.target);
  EXPECT_TRUE(second.HasHeader("Range"));
  // This process has the store's form only, which has no login.
  EXPECT_FALSE(second.HasHeader("Proxy-Authorization"));
  EXPECT_TRUE(StoreFilesHolding(environment.state_home(), "pr0xy-secret").empty());
  std::vector<std::string> shown = ClientProcess::Run({"show", JobIdHex(id)});
  for (const std::string& text : shown) EXPECT_EQ(text.find("pr0xy-secret"), std::string::npos);
  ASSERT_EQ(job->Complete(), S_OK);
  EXPECT_TRUE(ReadFile(local) == content);
  job->Release();
}

}  // namespace
