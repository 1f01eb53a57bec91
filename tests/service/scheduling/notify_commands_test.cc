// The notify command lines run by the transferring side: the program of a job that reaches
// TRANSFERRED or ERROR runs once for the event its flags ask for, with the client's variables
// and no credential, its start and end logged; a program that cannot start harms nothing.
// The tests run a service of their own, which transfers here (file:// sources), with its log
// gathered; the program is a script that writes down what it was given.
#include "service/scheduling/notify_commands.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/jobs/service_limits.h"
#include "service/objects/manager.h"
#include "service/store/sqlite_job_store.h"
#include "service/user_service.h"
#include "tests/service/service_test_support.h"

namespace {

class NotifyCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::unique_ptr<JobStore> store;
    ASSERT_EQ(OpenSqliteJobStore(files().Join("jobs.sqlite"), &store), S_OK);
    service_ = StartService(std::move(store), ServiceLimits(), {}, [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mutex_);
      log_.push_back(line);
    });
    ASSERT_EQ(MakeManager(service_, S_OK, "", IID_IBackgroundCopyManager,
                          reinterpret_cast<void**>(&manager_)),
              S_OK);
    ASSERT_TRUE(ReplaceFile(files().Join("source"), "content"));
    WriteNotifyProgram(program_, runs_, given_, 3);
  }

  void TearDown() override {
    if (manager_ != nullptr) manager_->Release();
    if (service_) service_->Shutdown();
  }

  const TemporaryDirectory& files() const { return environment_.files(); }

  // A job of one file from `url`, with the notify program and `flags`; the caller releases it.
  IBackgroundCopyJob2* CreateJob(const std::string& url, ULONG flags, const std::u16string& program,
                                 const std::u16string& parameters) {
    GUID id;
    IBackgroundCopyJob* job = nullptr;
    EXPECT_EQ(manager_->CreateJob(u"notify job", BG_JOB_TYPE_DOWNLOAD, &id, &job), S_OK);
    if (job == nullptr) return nullptr;
    IBackgroundCopyJob2* job2 = nullptr;
    EXPECT_EQ(job->QueryInterface(IID_IBackgroundCopyJob2, reinterpret_cast<void**>(&job2)), S_OK);
    job->Release();
    if (job2 == nullptr) return nullptr;
    EXPECT_EQ(job2->AddFile(Wide(url).c_str(), Wide(files().Join("out")).c_str()), S_OK);
    EXPECT_EQ(job2->SetNotifyFlags(flags), S_OK);
    EXPECT_EQ(job2->SetNotifyCmdLine(program.c_str(), parameters.c_str()), S_OK);
    return job2;
  }

  std::vector<std::string> Log() {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
  }

  bool Logged(const std::string& text) {
    for (const std::string& line : Log()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  ServiceTestEnvironment environment_;
  std::shared_ptr<TransferService> service_;
  IBackgroundCopyManager* manager_ = nullptr;
  const std::string program_ = files().Join("notify program");
  const std::string runs_ = files().Join("runs");
  const std::string given_ = files().Join("given");

 private:
  std::mutex mutex_;
  std::vector<std::string> log_;
};

TEST_F(NotifyCommandsTest, TheProgramRunsOnceWithItsArgumentsAndTheClientsVariablesOnly) {
  // Set when the job is resumed: the proxy's login must not reach the program, nor anything
  // but the variables a job carries.
  setenv("https_proxy", "http://user:pr0xy-secret@127.0.0.1:9", 1);
  setenv("QUILLORY_TEST_UNCARRIED", "not for the program", 1);
  setenv("LANG", "C.UTF-8", 1);
  IBackgroundCopyJob2* job =
      CreateJob(FileUrl(files().Join("source")), BG_NOTIFY_JOB_TRANSFERRED | BG_NOTIFY_JOB_ERROR,
                Wide(program_), u"\"" + Wide(program_) + u"\" \"two words\" a\\\"b \"\"");
  ASSERT_NE(job, nullptr);
  ASSERT_EQ(job->Resume(), S_OK);
  unsetenv("https_proxy");
  unsetenv("QUILLORY_TEST_UNCARRIED");
  ASSERT_TRUE(WaitFor([&] { return Logged("exited with status 3"); }));
  EXPECT_EQ(StateOf(job), BG_JOB_STATE_TRANSFERRED);

  // The service looks again, as the service process does every few seconds: nothing is due.
  EXPECT_FALSE(service_->RunDueCommands());
  EXPECT_EQ(ReadFile(runs_), "run\n");
  const std::string given = ReadFile(given_);
  // The arguments after the program's name, the empty one last, then the blank line.
  EXPECT_TRUE(given.starts_with("two words\na\"b\n\n\n")) << given;
  EXPECT_NE(given.find("\nhttps_proxy=http://127.0.0.1:9/\n"), std::string::npos) << given;
  EXPECT_NE(given.find("\nLANG=C.UTF-8\n"), std::string::npos) << given;
  EXPECT_NE(given.find("\nXDG_STATE_HOME=" + environment_.state_home() + "\n"), std::string::npos);
  EXPECT_NE(given.find("\nPWD=/\n"), std::string::npos) << given;
  EXPECT_EQ(given.find("pr0xy-secret"), std::string::npos) << given;
  EXPECT_EQ(given.find("QUILLORY_TEST_UNCARRIED"), std::string::npos) << given;

  const std::vector<std::string> log = Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_NE(log[0].find(" transferred: notify program " + program_ + " started (pid "),
            std::string::npos)
      << log[0];
  EXPECT_EQ(log[0].find("two words"), std::string::npos) << "no arguments in the log";
  EXPECT_EQ(job->Complete(), S_OK);
  job->Release();
}

TEST_F(NotifyCommandsTest, OnlyTheEventsTheFlagsAskForRunTheProgram) {
  struct Case {
    const char* name;
    bool fails;  // the source is missing: the job goes to ERROR
    ULONG flags;
    bool runs;
  };
  const Case cases[] = {
      {"error asked for", true, BG_NOTIFY_JOB_ERROR, true},
      {"error not asked for", true, BG_NOTIFY_JOB_TRANSFERRED | BG_NOTIFY_JOB_MODIFICATION, false},
      {"transferred not asked for", false, BG_NOTIFY_JOB_ERROR | BG_NOTIFY_FILE_TRANSFERRED, false},
      {"disabled", false, BG_NOTIFY_DISABLE | BG_NOTIFY_JOB_TRANSFERRED, false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    unlink(runs_.c_str());
    const std::size_t lines = Log().size();
    IBackgroundCopyJob2* job = CreateJob(FileUrl(files().Join(test.fails ? "missing" : "source")),
                                         test.flags, Wide(program_), u"");
    ASSERT_NE(job, nullptr);
    ASSERT_EQ(job->Resume(), S_OK);
    const BG_JOB_STATE reached = test.fails ? BG_JOB_STATE_ERROR : BG_JOB_STATE_TRANSFERRED;
    ASSERT_TRUE(WaitFor([&] { return StateOf(job) == reached; }));
    if (test.runs) {
      ASSERT_TRUE(WaitFor([&] { return Logged("in error: notify program"); }));
      ASSERT_TRUE(WaitFor([&] { return ReadFile(runs_) == "run\n"; }));
    } else {
      // The move is in the store with whatever it made due: nothing is.
      EXPECT_FALSE(service_->RunDueCommands());
      EXPECT_EQ(Log().size(), lines);
      EXPECT_EQ(ReadFile(runs_), "");
    }
    EXPECT_EQ(job->Cancel(), S_OK);
    job->Release();
  }
}

TEST_F(NotifyCommandsTest, AProgramThatCannotStartIsLoggedAndHarmsNothing) {
  struct Case {
    std::u16string program;
    const char* logged;
  };
  const Case cases[] = {
      {Wide(files().Join("no such program")), "could not be started: No such file or directory"},
      {u"relative/program", "not run: not an absolute path"},
      {Wide(files().Join("source")), "could not be started: Permission denied"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.logged);
    IBackgroundCopyJob2* job =
        CreateJob(FileUrl(files().Join("source")), BG_NOTIFY_JOB_TRANSFERRED, test.program, u"");
    ASSERT_NE(job, nullptr);
    ASSERT_EQ(job->Resume(), S_OK);
    ASSERT_TRUE(WaitFor([&] { return Logged(test.logged); }));
    EXPECT_EQ(StateOf(job), BG_JOB_STATE_TRANSFERRED);
    EXPECT_EQ(job->Complete(), S_OK);
    EXPECT_EQ(ReadFile(files().Join("out")), "content");
    job->Release();
  }
}

// Two processes that transfer (the service process and a client by itself) look at one store:
// each due command is taken by one of them only.
TEST_F(NotifyCommandsTest, TwoRunnersOverOneStoreRunADueCommandOnce) {
  std::unique_ptr<JobStore> first, second;
  ASSERT_EQ(OpenSqliteJobStore(files().Join("shared.sqlite"), &first), S_OK);
  ASSERT_EQ(OpenSqliteJobStore(files().Join("shared.sqlite"), &second), S_OK);
  LockedJobStore first_store(std::move(first)), second_store(std::move(second));
  JobRecord job;
  job.id = {0x1234, 0x5, 0x4006, {0x80, 1, 2, 3, 4, 5, 6, 7}};
  job.state = BG_JOB_STATE_TRANSFERRED;
  job.notify_program = Wide(program_);
  ASSERT_EQ(first_store.Write([&](JobStore* store) -> HRESULT {
    if (HRESULT hr = store->InsertJob(job); FAILED(hr)) return hr;
    return store->AddDueCommand(job.id, NotifyEvent::kTransferred);
  }),
            S_OK);
  std::vector<std::string> lines;
  std::mutex mutex;
  auto log = [&](const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex);
    lines.push_back(line);
  };
  NotifyCommands first_runner(&first_store, log), second_runner(&second_store, log);
  first_runner.RunDue();
  second_runner.RunDue();
  ASSERT_TRUE(WaitFor([&] { return !first_runner.RunDue() && !second_runner.RunDue(); }));
  EXPECT_EQ(ReadFile(runs_), "run\n");
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(lines.size(), 2u);  // started, exited
}

}  // namespace
