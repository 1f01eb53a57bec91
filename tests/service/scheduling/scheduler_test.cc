// The service thread's handling of transient failures: the retry after the minimum retry
// delay, and the no-progress timeout that turns waiting into an error; and the turns of
// background jobs. The tests run a service of their own whose minimum retry delay is 50 ms
// instead of five seconds, so that they wait milliseconds, not seconds, and whose time slice
// is short where they need turns; they bound times from below only, but for a bound of twice
// the time that the bytes need at the servers' rate.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mount.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "platform/com/task_memory.h"
#include "service/jobs/service_limits.h"
#include "service/objects/manager.h"
#include "service/store/clocks.h"
#include "service/store/process_identity.h"
#include "service/store/sqlite_job_store.h"
#include "service/store/store_errors.h"
#include "service/user_service.h"
#include "tests/service/servers/fault_server.h"
#include "tests/service/servers/scratch_file_system.h"
#include "tests/service/service_test_support.h"

namespace {

std::string Narrow(const std::u16string& text) {
  std::string narrow;
  for (char16_t unit : text) narrow += static_cast<char>(unit < 0x80 ? unit : '?');
  return narrow;
}

using Clock = std::chrono::steady_clock;

// ThreadSanitizer cannot follow threads started in a child forked from a process with threads,
// which the tests on a file system of their own need (the mount lives in the child).
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
constexpr char kNoServiceAfterFork[] =
    "ThreadSanitizer cannot follow a service's threads in a forked child";

constexpr std::chrono::milliseconds kMinimumRetryDelay{50};

// A service over a store of the test's own with the short minimum retry delay, in the
// environment's apartment, and its manager.
class QuickRetryService {
 public:
  // The store is `store_path`, else one among the test's files.
  explicit QuickRetryService(std::chrono::nanoseconds time_slice = ServiceLimits().time_slice,
                             const std::string& store_path = {}) {
    std::unique_ptr<JobStore> store;
    EXPECT_EQ(
        OpenSqliteJobStore(
            store_path.empty() ? environment_.files().Join("jobs.sqlite") : store_path, &store),
        S_OK);
    if (!store) return;
    ServiceLimits limits;
    limits.minimum_retry_delay = kMinimumRetryDelay;
    limits.time_slice = time_slice;
    service_ = StartService(std::move(store), limits);
    EXPECT_EQ(MakeManager(service_, S_OK, "", IID_IBackgroundCopyManager,
                          reinterpret_cast<void**>(&manager_)),
              S_OK);
  }
  ~QuickRetryService() {
    if (manager_ != nullptr) manager_->Release();
    if (service_) service_->Shutdown();
  }

  const TemporaryDirectory& files() const { return environment_.files(); }

  // A new job with one file; the caller releases it.
  IBackgroundCopyJob* CreateJobWithFile(const std::string& url, const std::string& local) {
    GUID id;
    IBackgroundCopyJob* job = nullptr;
    if (manager_ == nullptr) return nullptr;
    EXPECT_EQ(manager_->CreateJob(u"test job", BG_JOB_TYPE_DOWNLOAD, &id, &job), S_OK);
    if (job == nullptr) return nullptr;
    EXPECT_EQ(job->AddFile(Wide(url).c_str(), Wide(local).c_str()), S_OK);
    return job;
  }

 private:
  ServiceTestEnvironment environment_;
  std::shared_ptr<TransferService> service_;
  IBackgroundCopyManager* manager_ = nullptr;
};

// Counts JobError calls on the test's thread.
class ErrorCallback final : public IBackgroundCopyCallback {
 public:
  HRESULT QueryInterface(REFIID riid, void** object) override {
    *object = nullptr;
    if (riid != IID_IUnknown && riid != IID_IBackgroundCopyCallback) return E_NOINTERFACE;
    *object = static_cast<IBackgroundCopyCallback*>(this);
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++count_; }
  ULONG Release() override { return --count_; }
  HRESULT JobTransferred(IBackgroundCopyJob*) override { return S_OK; }
  HRESULT JobError(IBackgroundCopyJob*, IBackgroundCopyError* error) override {
    BG_ERROR_CONTEXT context;
    if (SUCCEEDED(error->GetError(&context, &code))) ++errors;
    return S_OK;
  }
  HRESULT JobModification(IBackgroundCopyJob*, DWORD) override { return S_OK; }

  int errors = 0;
  HRESULT code = S_OK;

 private:
  ULONG count_ = 0;
};

HRESULT ErrorCode(IBackgroundCopyJob* job) {
  IBackgroundCopyError* error = nullptr;
  if (FAILED(job->GetError(&error))) return S_OK;
  BG_ERROR_CONTEXT context;
  HRESULT code = S_OK;
  EXPECT_EQ(error->GetError(&context, &code), S_OK);
  error->Release();
  return code;
}

ULONG ErrorCount(IBackgroundCopyJob* job) {
  ULONG errors = 0;
  EXPECT_EQ(job->GetErrorCount(&errors), S_OK);
  return errors;
}

TEST(Scheduler, RetriesATransientErrorAfterTheRetryDelay) {
  QuickRetryService environment;
  std::string content = RandomContent(1 << 20, 8);
  ASSERT_TRUE(ReplaceFile(environment.files().Join("source"), content));
  std::unique_ptr<FaultServer> server = FaultServer::Start(environment.files().path());
  ASSERT_NE(server, nullptr);
  std::string local = environment.files().Join("out");
  // The first answer breaks off; the next one is whole.
  IBackgroundCopyJob* job =
      environment.CreateJobWithFile(server->HttpUrl("/files/source?drop_after=300000"), local);
  ASSERT_NE(job, nullptr);
  ASSERT_EQ(job->SetMinimumRetryDelay(0), S_OK);
  Clock::time_point resumed = Clock::now();
  ASSERT_EQ(job->Resume(), S_OK);
  ASSERT_TRUE(WaitFor([&] { return StateOf(job) == BG_JOB_STATE_TRANSIENT_ERROR; }));
  EXPECT_EQ(ErrorCode(job), HRESULT_FROM_WIN32(ERROR_WINHTTP_CONNECTION_ERROR));
  EXPECT_EQ(ErrorCount(job), 1u);
  // No Resume: the service tries again by itself.
  ASSERT_TRUE(WaitFor([&] { return StateOf(job) == BG_JOB_STATE_TRANSFERRED; }));
  EXPECT_GE(Clock::now() - resumed, kMinimumRetryDelay);
  EXPECT_EQ(ErrorCount(job), 1u);
  FaultServer::PathRecord record = server->Record("/files/source");
  EXPECT_EQ(record.requests, 2);
  EXPECT_TRUE(record.HasHeader("Range"));
  ASSERT_EQ(job->Complete(), S_OK);
  EXPECT_TRUE(ReadFile(local) == content);
  job->Release();
}

// A reader of the store that keeps its view, taken just after a write of its own, while it
// lives: the writes meanwhile cannot go back to the start of the write-ahead log, which holds
// what the reader sees, and make it grow. A log that has room left from before would take
// the writes after a full disk, and a store that does not grow is not full.
class HeldView {
 public:
  explicit HeldView(const std::string& store) {
    held_ =
        sqlite3_open_v2(store.c_str(), &database_, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
        sqlite3_busy_timeout(database_, 10'000) == SQLITE_OK &&
        sqlite3_exec(database_,
                     "UPDATE listed_jobs SET count = count; BEGIN; SELECT count(*) FROM jobs",
                     nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  ~HeldView() { sqlite3_close_v2(database_); }
  HeldView(const HeldView&) = delete;
  HeldView& operator=(const HeldView&) = delete;
  bool held() const { return held_; }

 private:
  sqlite3* database_ = nullptr;
  bool held_ = false;
};

// The store's file system fills up during a download: the transfer stops in an error that
// names the store and the bytes kept, and goes on from them once there is room again.
TEST(Scheduler, AStoreThatFillsUpStopsTheTransferInAnErrorThatNamesIt) {
  if (kThreadSanitizer) GTEST_SKIP() << kNoServiceAfterFork;
  TemporaryDirectory files;
  // Long enough for the held log to run out of room while the transfer goes on.
  const std::string content = RandomContent(16 << 20, 9);
  ASSERT_TRUE(ReplaceFile(files.Join("source"), content));
  std::unique_ptr<FaultServer> server = FaultServer::Start(files.path());
  ASSERT_NE(server, nullptr);
  const std::string local = files.Join("out");
  std::string why;
  const std::optional<std::string> result = RunOnScratchFileSystem(
      {},
      [&](ScratchFileSystem& file_system) -> std::string {
        const std::string store = file_system.Join("jobs.sqlite");
        QuickRetryService service(ServiceLimits().time_slice, store);
        IBackgroundCopyJob* job =
            service.CreateJobWithFile(server->HttpUrl("/files/source?rate=2000000"), local);
        if (job == nullptr) return std::string("no job");
        std::string found;
        auto transferred = [&] {
          BG_JOB_PROGRESS progress{};
          return SUCCEEDED(job->GetProgress(&progress)) ? progress.BytesTransferred : 0;
        };
        // The store no longer counts the bytes: none counted for a second.
        std::uint64_t counted = 0;
        auto counted_since = std::chrono::steady_clock::now();
        const auto refused = [&] {
          const auto now = std::chrono::steady_clock::now();
          if (const std::uint64_t bytes = transferred(); bytes != counted) {
            counted = bytes;
            counted_since = now;
          }
          return now - counted_since >= std::chrono::seconds(1);
        };
        // Started, the view held and the disk filled; the view let go of once the store
        // refuses, so that the log can start over for the error.
        if (job->Resume() != S_OK || !WaitFor([&] { return transferred() > 0; })) {
          found = "did not start";
        } else if (auto view = std::make_unique<HeldView>(store);
                   !view->held() || !file_system.Fill()) {
          found = "not filled";
        } else if (!WaitFor(refused) || (view.reset(), false) ||
                   !WaitFor([&] { return StateOf(job) == BG_JOB_STATE_ERROR; })) {
          found = "no error but " + std::to_string(StateOf(job));
        } else {
          IBackgroundCopyError* error = nullptr;
          LPWSTR description = nullptr;
          if (SUCCEEDED(job->GetError(&error)) &&
              SUCCEEDED(error->GetErrorDescription(LANG_USER_DEFAULT, &description))) {
            const std::u16string text(description);
            if (ErrorCode(job) != kStoreFull) found += "code " + std::to_string(ErrorCode(job));
            if (text.find(Wide(store)) == std::u16string::npos) found += " store unnamed";
            if (text.find(u".partial") == std::u16string::npos) found += " bytes unnamed";
            CoTaskMemFree(description);
          } else {
            found += "no error text";
          }
          if (error != nullptr) error->Release();
          file_system.Unfill();
          if (job->Resume() != S_OK ||
              !WaitFor([&] { return StateOf(job) == BG_JOB_STATE_TRANSFERRED; }) ||
              job->Complete() != S_OK || ReadFile(local) != content) {
            found += " not finished after the room came back";
          }
        }
        job->Release();
        return found.empty() ? "stopped and named" : found;
      },
      &why);
  if (!result) GTEST_SKIP() << why;
  EXPECT_EQ(*result, "stopped and named");
}

// The destination's folder is unmounted lazily during a download: the transfer ends in an
// error that names the folder, instead of going on into a file system out of reach.
TEST(Scheduler, ADestinationUnmountedDuringTheDownloadFailsTheJobNamingItsFolder) {
  if (kThreadSanitizer) GTEST_SKIP() << kNoServiceAfterFork;
  TemporaryDirectory files;
  ASSERT_TRUE(ReplaceFile(files.Join("source"), RandomContent(3 << 20, 10)));
  std::unique_ptr<FaultServer> server = FaultServer::Start(files.path());
  ASSERT_NE(server, nullptr);
  std::string why;
  const std::optional<std::string> result = RunOnScratchFileSystem(
      {},
      [&](ScratchFileSystem& file_system) -> std::string {
        QuickRetryService service(ServiceLimits().time_slice, files.Join("jobs.sqlite"));
        const std::string local = file_system.Join("out.bin");
        IBackgroundCopyJob* job =
            service.CreateJobWithFile(server->HttpUrl("/files/source?rate=1000000"), local);
        if (job == nullptr) return std::string("no job");
        std::string found;
        auto transferred = [&] {
          BG_JOB_PROGRESS progress{};
          return SUCCEEDED(job->GetProgress(&progress)) ? progress.BytesTransferred : 0;
        };
        if (job->Resume() != S_OK || !WaitFor([&] { return transferred() > 0; })) {
          found = "did not start";
        } else if (umount2(file_system.path().c_str(), MNT_DETACH) != 0) {
          found = "not unmounted";
        } else if (!WaitFor([&] {
                     const BG_JOB_STATE state = StateOf(job);
                     return state == BG_JOB_STATE_ERROR || state == BG_JOB_STATE_TRANSFERRED;
                   })) {
          found = "neither failed nor transferred";
        } else if (StateOf(job) != BG_JOB_STATE_ERROR) {
          found = "transferred into the unmounted file system";
        } else {
          IBackgroundCopyError* error = nullptr;
          LPWSTR description = nullptr;
          if (SUCCEEDED(job->GetError(&error)) &&
              SUCCEEDED(error->GetErrorDescription(LANG_USER_DEFAULT, &description))) {
            const std::u16string text(description);
            if (text.find(Wide(file_system.path() + " of " + local)) == std::u16string::npos ||
                text.find(u"unmounted") == std::u16string::npos) {
              found = "the text says: " + Narrow(text);
            }
            CoTaskMemFree(description);
          } else {
            found = "no error text";
          }
          if (error != nullptr) error->Release();
        }
        job->Cancel();
        job->Release();
        return found.empty() ? "failed naming the folder" : found;
      },
      &why);
  if (!result) GTEST_SKIP() << why;
  EXPECT_EQ(*result, "failed naming the folder");
}

// Whether a transient failure is retried at all depends on the two settings: a timeout of
// zero, or a retry delay past the timeout, makes it an error at once.
TEST(Scheduler, ATransientErrorIsFinalWhenNoRetryFitsTheTimeout) {
  struct Case {
    ULONG retry_delay;
    ULONG no_progress_timeout;
  };
  const Case cases[] = {{5, 0}, {60, 30}};
  QuickRetryService environment;
  RefusingPort refusing;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.retry_delay << " s delay, " << c.no_progress_timeout << " s timeout");
    IBackgroundCopyJob* job = environment.CreateJobWithFile(
        "http://127.0.0.1:" + std::to_string(refusing.port()) + "/file",
        environment.files().Join("out"));
    ASSERT_NE(job, nullptr);
    ErrorCallback callback;
    ASSERT_EQ(job->SetMinimumRetryDelay(c.retry_delay), S_OK);
    ASSERT_EQ(job->SetNoProgressTimeout(c.no_progress_timeout), S_OK);
    ASSERT_EQ(job->SetNotifyInterface(&callback), S_OK);
    ASSERT_EQ(job->Resume(), S_OK);
    ASSERT_TRUE(WaitFor([&] { return callback.errors == 1; }));
    EXPECT_EQ(StateOf(job), BG_JOB_STATE_ERROR);
    EXPECT_EQ(callback.code, HRESULT_FROM_WIN32(ERROR_WINHTTP_CANNOT_CONNECT));
    EXPECT_EQ(ErrorCount(job), 1u);
    ASSERT_EQ(job->Cancel(), S_OK);
    job->Release();
  }
}

TEST(Scheduler, TheNoProgressTimeoutEndsTheRetriesWithAnError) {
  QuickRetryService environment;
  RefusingPort refusing;
  IBackgroundCopyJob* job =
      environment.CreateJobWithFile("http://127.0.0.1:" + std::to_string(refusing.port()) + "/file",
                                    environment.files().Join("out"));
  ASSERT_NE(job, nullptr);
  ErrorCallback callback;
  constexpr ULONG kTimeout = 1;
  ASSERT_EQ(job->SetMinimumRetryDelay(0), S_OK);
  ASSERT_EQ(job->SetNoProgressTimeout(kTimeout), S_OK);
  ASSERT_EQ(job->SetNotifyInterface(&callback), S_OK);
  Clock::time_point resumed = Clock::now();
  ASSERT_EQ(job->Resume(), S_OK);
  ASSERT_TRUE(WaitFor([&] { return StateOf(job) == BG_JOB_STATE_TRANSIENT_ERROR; }));
  // Transient errors raise no JobError.
  EXPECT_EQ(callback.errors, 0);
  ASSERT_TRUE(WaitFor([&] { return callback.errors == 1; }));
  EXPECT_GE(Clock::now() - resumed, std::chrono::seconds(kTimeout));
  EXPECT_EQ(StateOf(job), BG_JOB_STATE_ERROR);
  EXPECT_EQ(callback.code, HRESULT_FROM_WIN32(ERROR_WINHTTP_CANNOT_CONNECT));
  // The first attempt and at least one retry after the minimum delay failed.
  EXPECT_GE(ErrorCount(job), 2u);
  ASSERT_EQ(job->Cancel(), S_OK);
  job->Release();
}

// The store's deadlines are wall-clock times, so a job left waiting by a process before a
// restart or a reboot keeps them: one whose retry time has passed goes on at once, and one
// whose time without progress ran out meanwhile ends in an error, not after another wait.
TEST(Scheduler, StoredDeadlinesAreWallClockTimes) {
  struct Case {
    const char* name;
    std::int64_t retry_in_seconds;
    std::int64_t no_progress_seconds_ago;
    BG_JOB_STATE reached;
  };
  const Case cases[] = {
      {"retry due", -1, 2, BG_JOB_STATE_TRANSFERRED},
      {"no-progress time over", 3600, 700, BG_JOB_STATE_ERROR},
  };
  ServiceTestEnvironment environment;
  ASSERT_TRUE(ReplaceFile(environment.files().Join("source"), "whole"));
  std::unique_ptr<FaultServer> server = FaultServer::Start(environment.files().path());
  ASSERT_NE(server, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IBackgroundCopyJob* job = environment.CreateJobWithFile(server->HttpUrl("/files/source"),
                                                            environment.files().Join(c.name));
    ASSERT_NE(job, nullptr);
    ASSERT_EQ(job->SetNoProgressTimeout(600), S_OK);
    GUID id;
    ASSERT_EQ(job->GetId(&id), S_OK);
    {
      // As this process left it, and wrote it, before the clock went on.
      std::unique_ptr<JobStore> store;
      ASSERT_EQ(OpenSqliteJobStore(environment.state_home() + "/quillory/jobs.sqlite", &store),
                S_OK);
      JobRecord record;
      ASSERT_EQ(store->LoadJob(id, &record), S_OK);
      record.state = BG_JOB_STATE_TRANSIENT_ERROR;
      record.transferrer = CurrentProcess();
      record.failure = {HRESULT_FROM_WIN32(ERROR_WINHTTP_CANNOT_CONNECT),
                        BG_ERROR_CONTEXT_GENERAL_TRANSPORT, 0, "http", ""};
      record.error_count = 1;
      const std::int64_t now = WallClockNanoseconds();
      record.retry_at = now + c.retry_in_seconds * kNanosecondsPerSecond;
      record.no_progress_since = now - c.no_progress_seconds_ago * kNanosecondsPerSecond;
      ASSERT_EQ(store->UpdateJob(record), S_OK);
    }
    const Clock::time_point written = Clock::now();
    ASSERT_TRUE(WaitFor([&] { return StateOf(job) == c.reached; }));
    // Well before the least time that a retry of this environment's service waits.
    EXPECT_LT(Clock::now() - written, ServiceLimits().minimum_retry_delay);
    ASSERT_EQ(job->Cancel(), S_OK);
    job->Release();
  }
}

UINT64 BytesOf(IBackgroundCopyJob* job) {
  BG_JOB_PROGRESS progress{};
  EXPECT_EQ(job->GetProgress(&progress), S_OK);
  return progress.BytesTransferred;
}

// One background job transfers at a time: a higher priority pre-empts a lower one, which
// later goes on from its bytes with a range; a foreground job runs alongside it.
TEST(Scheduler, AHigherBackgroundPriorityPreemptsALowerOneAndForegroundRunsAlongside) {
  QuickRetryService service;
  std::map<std::string, std::string> contents;
  for (const char* name : {"low", "high", "fore"}) {
    contents[name] = RandomContent(1 << 20, static_cast<unsigned>(contents.size()) + 30);
    ASSERT_TRUE(ReplaceFile(service.files().Join(name), contents[name]));
  }
  std::unique_ptr<FaultServer> server = FaultServer::Start(service.files().path());
  ASSERT_NE(server, nullptr);
  const auto job_for = [&](const std::string& name, const std::string& rate,
                           BG_JOB_PRIORITY priority) {
    IBackgroundCopyJob* job = service.CreateJobWithFile(
        server->HttpUrl("/files/" + name + "?rate=" + rate), service.files().Join(name + ".out"));
    EXPECT_NE(job, nullptr);
    if (job != nullptr) {
      EXPECT_EQ(job->SetPriority(priority), S_OK);
    }
    return job;
  };
  IBackgroundCopyJob* low = job_for("low", "262144", BG_JOB_PRIORITY_LOW);
  IBackgroundCopyJob* high = job_for("high", "2097152", BG_JOB_PRIORITY_HIGH);
  IBackgroundCopyJob* fore = job_for("fore", "1048576", BG_JOB_PRIORITY_FOREGROUND);
  ASSERT_TRUE(low != nullptr && high != nullptr && fore != nullptr);

  ASSERT_EQ(low->Resume(), S_OK);
  ASSERT_TRUE(WaitFor([&] { return BytesOf(low) > 0; }));
  ASSERT_EQ(high->Resume(), S_OK);
  ASSERT_TRUE(WaitFor([&] { return StateOf(low) == BG_JOB_STATE_QUEUED; }));
  const UINT64 low_before = BytesOf(low);
  ASSERT_TRUE(WaitFor([&] { return StateOf(high) == BG_JOB_STATE_TRANSFERRED; }));
  EXPECT_EQ(BytesOf(low), low_before);

  // The low one has its turn again; a foreground job does not take it away.
  ASSERT_TRUE(WaitFor([&] { return BytesOf(low) > low_before; }));
  ASSERT_EQ(fore->Resume(), S_OK);
  ASSERT_TRUE(WaitFor([&] { return StateOf(fore) == BG_JOB_STATE_TRANSFERRING; }));
  const UINT64 low_alongside = BytesOf(low);
  ASSERT_TRUE(WaitFor([&] { return BytesOf(low) > low_alongside; }));
  EXPECT_EQ(StateOf(fore), BG_JOB_STATE_TRANSFERRING);

  ASSERT_TRUE(WaitFor([&] { return StateOf(low) == BG_JOB_STATE_TRANSFERRED; }));
  ASSERT_TRUE(WaitFor([&] { return StateOf(fore) == BG_JOB_STATE_TRANSFERRED; }));
  const FaultServer::PathRecord record = server->Record("/files/low");
  EXPECT_EQ(record.requests, 2);
  EXPECT_TRUE(record.HasHeader("Range"));
  for (auto [job, name] :
       {std::pair{low, "low"}, std::pair{high, "high"}, std::pair{fore, "fore"}}) {
    ASSERT_EQ(job->Complete(), S_OK);
    EXPECT_TRUE(ReadFile(service.files().Join(std::string(name) + ".out")) == contents[name]);
    job->Release();
  }
}

// Background jobs of one priority take turns of a time slice: each goes on from its saved
// bytes with a range, no byte fetched twice but what a switch had in flight, so that the
// whole takes about the time its bytes need at the servers' rate.
TEST(Scheduler, BackgroundJobsOfOnePriorityTakeTurnsOfATimeSlice) {
  // A turn at this rate brings less than one of the HTTP engine's write batches (256 KiB):
  // what a turn keeps must be written out as its transfer stops. Each job has about five.
  constexpr std::chrono::milliseconds kTimeSlice{300};
  constexpr std::size_t kSize = 768 << 10;
  constexpr std::size_t kRate = 512 << 10;
  const char* const names[] = {"first", "second", "third"};
  QuickRetryService service(kTimeSlice);
  std::map<std::string, std::string> contents;
  for (const char* name : names) {
    contents[name] = RandomContent(kSize, static_cast<unsigned>(contents.size()) + 40);
    ASSERT_TRUE(ReplaceFile(service.files().Join(name), contents[name]));
  }
  std::unique_ptr<FaultServer> server = FaultServer::Start(service.files().path());
  ASSERT_NE(server, nullptr);
  std::map<std::string, IBackgroundCopyJob*> jobs;
  for (const char* name : names) {
    jobs[name] = service.CreateJobWithFile(
        server->HttpUrl("/files/" + std::string(name) + "?rate=" + std::to_string(kRate)),
        service.files().Join(std::string(name) + ".out"));
    ASSERT_NE(jobs[name], nullptr);
  }
  const Clock::time_point resumed = Clock::now();
  for (const char* name : names) ASSERT_EQ(jobs[name]->Resume(), S_OK);

  // Every job has moved before any is done.
  std::map<std::string, UINT64> bytes;
  ASSERT_TRUE(WaitFor([&] {
    for (const char* name : names) {
      if (StateOf(jobs[name]) == BG_JOB_STATE_TRANSFERRED) return true;
      bytes[name] = BytesOf(jobs[name]);
    }
    return false;
  }));
  for (const char* name : names) EXPECT_GT(bytes[name], 0u) << name;
  for (const char* name : names) {
    ASSERT_TRUE(WaitFor([&] { return StateOf(jobs[name]) == BG_JOB_STATE_TRANSFERRED; }));
  }
  EXPECT_LT(Clock::now() - resumed,
            2 * std::chrono::milliseconds(std::size(names) * kSize * 1000 / kRate));

  for (const char* name : names) {
    SCOPED_TRACE(name);
    const FaultServer::PathRecord record = server->Record("/files/" + std::string(name));
    EXPECT_GE(record.requests, 2);
    EXPECT_TRUE(record.HasHeader("Range"));
    EXPECT_TRUE(record.HasHeader("If-Range"));
    // A switch loses what was on its way when the transfer stopped: the server's last write
    // or two (it writes a tenth of a second's bytes at a time).
    EXPECT_LT(record.body_bytes, kSize + (record.requests - 1) * (kRate / 5));
    ASSERT_EQ(jobs[name]->Complete(), S_OK);
    EXPECT_TRUE(ReadFile(service.files().Join(std::string(name) + ".out")) == contents[name]);
    jobs[name]->Release();
  }
}

// A job of the turn that fails gives its turn up at once, however long the slice: the next job
// of its priority transfers while it waits for its retry.
TEST(Scheduler, AJobWaitingForItsRetryHoldsNoTurn) {
  QuickRetryService service(std::chrono::minutes(10));
  const std::string failing = RandomContent(256 << 10, 50);
  const std::string other = RandomContent(256 << 10, 51);
  ASSERT_TRUE(ReplaceFile(service.files().Join("failing"), failing));
  ASSERT_TRUE(ReplaceFile(service.files().Join("other"), other));
  std::unique_ptr<FaultServer> server = FaultServer::Start(service.files().path());
  ASSERT_NE(server, nullptr);
  IBackgroundCopyJob* waiting = service.CreateJobWithFile(
      server->HttpUrl("/files/failing?drop_after=100000"), service.files().Join("failing.out"));
  IBackgroundCopyJob* next = service.CreateJobWithFile(server->HttpUrl("/files/other?rate=524288"),
                                                       service.files().Join("other.out"));
  ASSERT_TRUE(waiting != nullptr && next != nullptr);
  ASSERT_EQ(waiting->SetMinimumRetryDelay(3), S_OK);

  ASSERT_EQ(waiting->Resume(), S_OK);
  ASSERT_TRUE(WaitFor([&] { return StateOf(waiting) == BG_JOB_STATE_TRANSIENT_ERROR; }));
  ASSERT_EQ(next->Resume(), S_OK);
  ASSERT_TRUE(WaitFor([&] { return StateOf(next) == BG_JOB_STATE_TRANSFERRED; }));
  EXPECT_EQ(StateOf(waiting), BG_JOB_STATE_TRANSIENT_ERROR);
  ASSERT_TRUE(WaitFor([&] { return StateOf(waiting) == BG_JOB_STATE_TRANSFERRED; }));

  for (auto [job, name, content] :
       {std::tuple{waiting, "failing", &failing}, std::tuple{next, "other", &other}}) {
    ASSERT_EQ(job->Complete(), S_OK);
    EXPECT_TRUE(ReadFile(service.files().Join(std::string(name) + ".out")) == *content);
    job->Release();
  }
}

}  // namespace
