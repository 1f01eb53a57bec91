// Jobs resumed by a client are transferred by the user's service process (build/
// quillory-service), started on demand: they go on when the client is killed, and when the
// service is killed a polling client starts it again; a client transfers by itself only
// when the service cannot run; the client's callbacks hear of the service's work once.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/sleep.h"
#include "service/channel/service_client.h"
#include "tests/service/client_process.h"
#include "tests/service/job_id_text.h"
#include "tests/service/owned_interface.h"
#include "tests/service/servers/fault_server.h"
#include "tests/service/service_test_support.h"
#include "tests/service_reaper.h"

namespace {

constexpr std::size_t kContentBytes = 2 << 20;

GUID IdOf(IBackgroundCopyJob* job) {
  GUID id = GUID_NULL;
  EXPECT_EQ(job->GetId(&id), S_OK);
  return id;
}

// The job's id as the service's and the client's logs write it.
std::string LoggedId(const GUID& id) {
  char text[39];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                static_cast<unsigned>(id.Data1), id.Data2, id.Data3, id.Data4[0], id.Data4[1],
                id.Data4[2], id.Data4[3], id.Data4[4], id.Data4[5], id.Data4[6], id.Data4[7]);
  return text;
}

UINT64 BytesTransferred(IBackgroundCopyJob* job) {
  BG_JOB_PROGRESS progress{};
  EXPECT_EQ(job->GetProgress(&progress), S_OK);
  return progress.BytesTransferred;
}

// The service program, set before the manager exists and undone after.
class ServiceProgram {
 public:
  explicit ServiceProgram(const std::string& program) {
    setenv("QUILLORY_SERVICE_PROGRAM", program.c_str(), 1);
  }
  ~ServiceProgram() { unsetenv("QUILLORY_SERVICE_PROGRAM"); }
};

class BackgroundService : public ::testing::Test {
 protected:
  explicit BackgroundService(const std::string& program = QUILLORY_SERVICE_PROGRAM_PATH)
      : program_(program) {}

  void SetUp() override {
    ASSERT_NE(environment_.manager(), nullptr);
    content_ = RandomContent(kContentBytes, 21);
    ASSERT_TRUE(ReplaceFile(environment_.files().Join("source"), content_));
    server_ = FaultServer::Start(environment_.files().path());
    ASSERT_NE(server_, nullptr);
  }

  // Before the directories go: nothing that a client started outlives the test.
  void TearDown() override { EndServiceChildren(); }

  std::string StateFile(const std::string& name) const {
    return environment_.state_home() + "/quillory/" + name;
  }

  // The one service running, by its pid; 0 when none runs, or more than one.
  static pid_t RunningService() {
    std::vector<pid_t> services = ServiceChildren();
    return services.size() == 1 ? services[0] : 0;
  }

  ServiceProgram program_;
  ServiceTestEnvironment environment_;
  std::string content_;
  std::unique_ptr<FaultServer> server_;
};

TEST_F(BackgroundService, AJobGoesOnInTheServiceAfterItsClientWasKilled) {
  const std::string local = environment_.files().Join("out");
  // About four seconds of body: the client is killed well before the end.
  IBackgroundCopyJob* job =
      environment_.CreateJobWithFile(server_->HttpUrl("/files/source?rate=524288"), local);
  ASSERT_NE(job, nullptr);
  const GUID id = IdOf(job);
  std::unique_ptr<ClientProcess> client = ClientProcess::Start({"watch", JobIdHex(id), "resume"});
  ASSERT_NE(client, nullptr);
  std::string result;
  ASSERT_TRUE(client->Expect("resume ", &result));
  EXPECT_EQ(result, "00000000");
  ASSERT_TRUE(WaitFor([&] { return BytesTransferred(job) > 0; }));
  client->Kill();

  ASSERT_TRUE(WaitFor([&] { return StateOf(job) == BG_JOB_STATE_TRANSFERRED; }));
  // One request from start to end: the service went on with it, nobody started it again.
  EXPECT_EQ(server_->Record("/files/source").requests, 1);
  EXPECT_NE(ReadFile(StateFile("service.log")).find("transferring job " + LoggedId(id)),
            std::string::npos);
  ASSERT_EQ(job->Complete(), S_OK);
  EXPECT_TRUE(ReadFile(local) == content_);
}

TEST_F(BackgroundService, AKilledServiceIsStartedAgainByAPollAndGoesOnWithARange) {
  const std::string local = environment_.files().Join("out");
  // The first request stalls half-way, with its bytes in the store; the next one is whole.
  IBackgroundCopyJob* job =
      environment_.CreateJobWithFile(server_->HttpUrl("/files/source?stall_after=1200000"), local);
  ASSERT_NE(job, nullptr);
  ASSERT_EQ(job->Resume(), S_OK);
  pid_t first = 0;
  ASSERT_TRUE(WaitFor([&] { return (first = RunningService()) != 0; }));
  ASSERT_TRUE(WaitFor([&] { return BytesTransferred(job) > 0; }));
  ASSERT_EQ(kill(first, SIGKILL), 0);
  ASSERT_EQ(waitpid(first, nullptr, 0), first);
  // What the store holds: whole write batches, up to the stall.
  const UINT64 filled = BytesTransferred(job);
  ASSERT_GT(filled, 0u);

  // The tool's loop, faster: each GetState is a call into the service.
  ASSERT_TRUE(WaitFor([&] { return StateOf(job) == BG_JOB_STATE_TRANSFERRED; }))
      << ReadFile(StateFile("service.log")) << ReadFile(StateFile("client.log"));
  const pid_t second = RunningService();
  EXPECT_NE(second, 0);
  EXPECT_NE(second, first);
  FaultServer::PathRecord record = server_->Record("/files/source");
  EXPECT_EQ(record.requests, 2);
  EXPECT_EQ(record.Header("Range"), "bytes=" + std::to_string(filled) + "-");
  ASSERT_EQ(job->Complete(), S_OK);
  EXPECT_TRUE(ReadFile(local) == content_);
}

// The service takes a login for a job's file only as that file's stored URL with a login:
// any other URL a client sends is refused, logged without it, and the job goes on with the
// URL that the store and every listing show.
TEST_F(BackgroundService, CredentialsForAnotherUrlAreRefused) {
  const std::string other = RandomContent(1000, 22);
  ASSERT_TRUE(ReplaceFile(environment_.files().Join("other"), other));
  const std::string address = "127.0.0.1:" + std::to_string(server_->http_port());
  const std::string guarded = FaultServer::AuthenticatedPath("source", "user", "pw-S3cret");
  struct Case {
    const char* what;
    std::string stored;  // the job's URL
    std::string sent;    // the login sent for it
    bool kept;
  };
  for (const Case& test : {
           Case{"the file's own URL", "http://" + address + guarded,
                "http://user:pw-S3cret@" + address + guarded, true},
           Case{"another path", "http://" + address + "/files/source",
                "http://user:pw-S3cret@" + address + "/files/other", false},
           Case{"another host", "http://" + address + "/files/source",
                "http://user:pw-S3cret@localhost:" + std::to_string(server_->http_port()) +
                    "/files/source",
                false},
           Case{"another scheme", "http://" + address + "/files/source",
                "https://user:pw-S3cret@" + address + "/files/source", false},
       }) {
    SCOPED_TRACE(test.what);
    const std::string local = environment_.files().Join("out");
    Owned<IBackgroundCopyJob> job(environment_.CreateJobWithFile(test.stored, local));
    ASSERT_NE(job, nullptr);
    ServiceClient client;
    std::string why;
    ASSERT_EQ(client.SendCredentials(IdOf(job), 0, test.sent, &why), S_OK) << why;
    ASSERT_EQ(job->Resume(), S_OK);
    ASSERT_TRUE(WaitFor([&] { return StateOf(job) == BG_JOB_STATE_TRANSFERRED; })) << StateOf(job);
    ASSERT_EQ(job->Complete(), S_OK);
    EXPECT_TRUE(ReadFile(local) == content_);
    EXPECT_EQ(server_->Record("/files/other").requests, 0);
    const std::string refusal = "refused the login for file 0 of job " + LoggedId(IdOf(job)) +
                                ": the URL is not the file's";
    const std::string log = ReadFile(StateFile("service.log"));
    EXPECT_EQ(log.find(refusal) == std::string::npos, test.kept) << log;
    EXPECT_EQ(log.find("pw-S3cret"), std::string::npos) << log;
  }
  // No request went out with the login but the one for its own URL.
  EXPECT_FALSE(server_->Record("/files/source").HasHeader("Authorization"));
  EXPECT_TRUE(server_->Record("/auth/source").HasHeader("Authorization"));
}

constexpr char kMissingProgram[] = "/nonexistent/quillory-service";

class BackgroundServiceMissing : public BackgroundService {
 protected:
  BackgroundServiceMissing() : BackgroundService(kMissingProgram) {}
};

TEST_F(BackgroundServiceMissing, TheClientTransfersItselfAndSaysWhy) {
  const std::string local = environment_.files().Join("out");
  IBackgroundCopyJob* job =
      environment_.CreateJobWithFile(server_->HttpUrl("/files/source"), local);
  ASSERT_NE(job, nullptr);
  ASSERT_EQ(job->Resume(), S_OK);
  ASSERT_TRUE(WaitFor([&] { return StateOf(job) == BG_JOB_STATE_TRANSFERRED; }));
  EXPECT_TRUE(ServiceChildren().empty());
  const std::string log = ReadFile(StateFile("client.log"));
  EXPECT_NE(log.find("transfers job " + LoggedId(IdOf(job)) + " itself"), std::string::npos) << log;
  EXPECT_NE(log.find(kMissingProgram), std::string::npos) << log;
  ASSERT_EQ(job->Complete(), S_OK);
  EXPECT_TRUE(ReadFile(local) == content_);
}

// Counts the events it gets, and on which thread.
class CountingCallback final : public IBackgroundCopyCallback2 {
 public:
  HRESULT QueryInterface(REFIID riid, void** object) override {
    *object = nullptr;
    if (riid == IID_IUnknown || riid == IID_IBackgroundCopyCallback ||
        riid == IID_IBackgroundCopyCallback2) {
      *object = static_cast<IBackgroundCopyCallback2*>(this);
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++count; }
  ULONG Release() override { return --count; }
  HRESULT JobTransferred(IBackgroundCopyJob*) override { return Record(&transferred); }
  HRESULT JobError(IBackgroundCopyJob*, IBackgroundCopyError*) override { return Record(&errors); }
  HRESULT JobModification(IBackgroundCopyJob*, DWORD) override { return Record(&modifications); }
  HRESULT FileTransferred(IBackgroundCopyJob*, IBackgroundCopyFile*) override {
    return Record(&files);
  }

  int count = 0;
  int transferred = 0, errors = 0, modifications = 0, files = 0;
  bool off_thread = false;

 private:
  HRESULT Record(int* counter) {
    if (std::this_thread::get_id() != thread_) off_thread = true;
    ++*counter;
    return S_OK;
  }
  const std::thread::id thread_ = std::this_thread::get_id();
};

// A callback that lives on the test's stack, registered with `job` for as long as this lives.
// The service lets go of a callback by a Release posted to the callback's apartment (at the
// job's end, or when it is unregistered), which would otherwise run in the apartment's end,
// after the callback has gone: the end waits, running the posted calls, until every
// reference the service took is given back. So a check that ends a test early does not leave
// the service calling it either.
class CallbackOnThisStack {
 public:
  CallbackOnThisStack(IBackgroundCopyJob* job, CountingCallback* callback)
      : job_(job), callback_(callback) {
    EXPECT_EQ(job_->SetNotifyInterface(callback_), S_OK);
  }
  ~CallbackOnThisStack() {
    job_->SetNotifyInterface(nullptr);
    for (int waited = 0; callback_->count != 0 && waited < 5000; waited += 10) Sleep(10);
    EXPECT_EQ(callback_->count, 0) << "the service still holds the callback";
  }
  CallbackOnThisStack(const CallbackOnThisStack&) = delete;
  CallbackOnThisStack& operator=(const CallbackOnThisStack&) = delete;

 private:
  IBackgroundCopyJob* const job_;
  CountingCallback* const callback_;
};

TEST_F(BackgroundService, TheClientsCallbackHearsOfTheServicesWorkOnce) {
  CountingCallback callback;
  const std::string local = environment_.files().Join("out");
  // A second or so of body: several modifications, coalesced.
  Owned<IBackgroundCopyJob> job(
      environment_.CreateJobWithFile(server_->HttpUrl("/files/source?rate=2097152"), local));
  ASSERT_NE(job, nullptr);
  const CallbackOnThisStack registered{job, &callback};
  ASSERT_EQ(job->SetNotifyFlags(BG_NOTIFY_JOB_TRANSFERRED | BG_NOTIFY_JOB_ERROR |
                                BG_NOTIFY_JOB_MODIFICATION | BG_NOTIFY_FILE_TRANSFERRED),
            S_OK);
  ASSERT_EQ(job->Resume(), S_OK);
  ASSERT_TRUE(WaitFor([&] { return callback.transferred == 1; }));
  EXPECT_NE(RunningService(), 0);
  // Later looks at the store find nothing new to tell.
  Sleep(700);
  EXPECT_EQ(callback.transferred, 1);
  EXPECT_EQ(callback.files, 1);
  EXPECT_EQ(callback.errors, 0);
  EXPECT_GE(callback.modifications, 2);
  EXPECT_FALSE(callback.off_thread);
  ASSERT_EQ(job->Complete(), S_OK);
  EXPECT_TRUE(ReadFile(local) == content_);
}

// The service runs a job's notify program by itself, once the client that resumed the job has
// ended: with the client's variables, without the URL's user part (which only the service's
// memory holds) or the proxy's login anywhere in what the program gets.
TEST_F(BackgroundService, TheServiceRunsTheNotifyProgramAfterItsClientHasEnded) {
  const std::string program = environment_.files().Join("notify");
  const std::string runs = environment_.files().Join("runs");
  const std::string given = environment_.files().Join("given");
  WriteNotifyProgram(program, runs, given, 0);
  const std::string local = environment_.files().Join("out");
  std::string url = server_->HttpUrl("/files/source");
  url.insert(url.find("//") + 2, "user:ur1-secret@");
  setenv("https_proxy", "http://user:pr0xy-secret@127.0.0.1:9", 1);
  const std::vector<std::string> lines =
      ClientProcess::Run({"notify", url, local, program, "\"" + program + "\" complete it"});
  unsetenv("https_proxy");
  ASSERT_EQ(lines.size(), 2u);
  ASSERT_EQ(lines[1], "resume 00000000");
  GUID id;
  ASSERT_TRUE(ParseJobId(lines[0].substr(4), &id));

  ASSERT_TRUE(WaitFor([&] { return ReadFile(runs) == "run\n"; }))
      << ReadFile(StateFile("service.log"));
  ASSERT_TRUE(WaitFor([&] {
    return ReadFile(StateFile("service.log"))
               .find("job " + LoggedId(id) + " transferred: notify program " + program +
                     " (pid ") != std::string::npos;
  }));
  const std::string log = ReadFile(StateFile("service.log"));
  EXPECT_NE(log.find(") exited with status 0"), std::string::npos) << log;
  const std::string received = ReadFile(given);
  EXPECT_TRUE(received.starts_with("complete\nit\n\n")) << received;
  EXPECT_NE(received.find("\nhttps_proxy=http://127.0.0.1:9/\n"), std::string::npos) << received;
  for (const char* secret : {"ur1-secret", "pr0xy-secret"}) {
    EXPECT_EQ(received.find(secret), std::string::npos) << received;
    EXPECT_EQ(log.find(secret), std::string::npos) << log;
  }
  // The user part went to the server: the service had it.
  EXPECT_EQ(server_->Record("/files/source").Header("Authorization"), "Basic dXNlcjp1cjEtc2VjcmV0");
  Owned<IBackgroundCopyJob> job;
  ASSERT_EQ(environment_.manager()->GetJob(id, job.Out()), S_OK);
  EXPECT_EQ(StateOf(job), BG_JOB_STATE_TRANSFERRED);
  ASSERT_EQ(job->Complete(), S_OK);
  EXPECT_TRUE(ReadFile(local) == content_);
  // Later looks of the service run nothing again.
  Sleep(2500);
  EXPECT_EQ(ReadFile(runs), "run\n");
}

// A caller that reads the job's end acts on it at once (completes the job, ends): the poll
// that reads it lets the callback hear of it first, with its files, even when this thread has
// not waited (Sleep) since the service ended the job, as a caller held up meanwhile has not.
TEST_F(BackgroundService, APollThatReadsTheEndLetsTheCallbackHearOfItFirst) {
  CountingCallback callback;
  Owned<IBackgroundCopyJob> job(environment_.CreateJobWithFile(server_->HttpUrl("/files/source"),
                                                               environment_.files().Join("out")));
  ASSERT_NE(job, nullptr);
  const CallbackOnThisStack registered{job, &callback};
  ASSERT_EQ(job->SetNotifyFlags(BG_NOTIFY_JOB_TRANSFERRED | BG_NOTIFY_FILE_TRANSFERRED), S_OK);
  ASSERT_EQ(job->Resume(), S_OK);

  // A plain wait, in which no posted call runs.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (StateOf(job) != BG_JOB_STATE_TRANSFERRED) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(callback.files, 1);
  EXPECT_EQ(callback.transferred, 1);
  EXPECT_EQ(StateOf(job), BG_JOB_STATE_TRANSFERRED);
  EXPECT_EQ(callback.transferred, 1);
  ASSERT_EQ(job->Complete(), S_OK);
}

}  // namespace
