// Two processes of one user on one store: what one does the other sees, a transfer belongs to
// the process that resumed it, and a job outlives the process that was transferring it.
#include <dirent.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/com/task_memory.h"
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
  EXPECT_EQ(ClientProcess::Run({"show", JobIdText(id)}),
            (std::vector<std::string>{"state 6", "name job of another process",
                                      "description changed here",
                                      "file " + FileUrl(source) + " " + local, "end"}));
  ASSERT_EQ(job->Complete(), S_OK);
  EXPECT_EQ(ReadFile(local), "made elsewhere");
  // Ended: out of the queue for every process.
  EXPECT_TRUE(ClientProcess::Run({"show", JobIdText(id)}).empty());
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
        ClientProcess::Start({"watch", JobIdText(IdOf(job)), "resume"});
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
  std::unique_ptr<ClientProcess> client = ClientProcess::Start({"watch", JobIdText(id), "resume"});
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->Expect("state 2"));
  // Its progress reaches the store while its transfer waits for more bytes.
  ASSERT_TRUE(WaitFor([&] { return BytesTransferred(job) > 0; }));
  client->Kill();

  EXPECT_EQ(StateOf(job), BG_JOB_STATE_QUEUED);
  std::vector<std::string> shown = ClientProcess::Run({"show", JobIdText(id)});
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

}  // namespace
