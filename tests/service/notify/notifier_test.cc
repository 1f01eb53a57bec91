// The service's hold on a job's callback object: taken by SetNotifyInterface, and let go when
// the job ends, when the callback is replaced or cleared, and when its apartment ends.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/com/runtime.h"
#include "platform/win32/sleep.h"
#include "tests/service/owned_interface.h"
#include "tests/service/service_test_support.h"

namespace {

// A callback object of the test's thread: its count is not atomic, as an apartment's objects'
// are not, so any call from another thread would show as a race.
class CountingCallback final : public IBackgroundCopyCallback {
 public:
  HRESULT QueryInterface(REFIID riid, void** object) override {
    *object = nullptr;
    if (riid != IID_IUnknown && riid != IID_IBackgroundCopyCallback) return E_NOINTERFACE;
    *object = static_cast<IBackgroundCopyCallback*>(this);
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++count; }
  ULONG Release() override { return --count; }
  HRESULT JobTransferred(IBackgroundCopyJob*) override { return Called(&transferred); }
  HRESULT JobError(IBackgroundCopyJob*, IBackgroundCopyError*) override { return Called(&errors); }
  HRESULT JobModification(IBackgroundCopyJob*, DWORD) override { return Called(&modifications); }

  ULONG count = 0;
  int calls = 0;
  int transferred = 0;
  int errors = 0;
  int modifications = 0;

 private:
  HRESULT Called(int* kind) {
    ++calls;
    ++*kind;
    return S_OK;
  }
};

class Notifications : public ::testing::Test {
 protected:
  Owned<IBackgroundCopyJob> TransferredJob(const std::string& name) {
    std::string source = environment_.files().Join("source");
    EXPECT_TRUE(ReplaceFile(source, "content"));
    Owned<IBackgroundCopyJob> job(
        environment_.CreateJobWithFile(FileUrl(source), environment_.files().Join(name)));
    EXPECT_EQ(job->Resume(), S_OK);
    EXPECT_TRUE(WaitFor([&] { return StateOf(job) == BG_JOB_STATE_TRANSFERRED; }));
    return job;
  }

  ServiceTestEnvironment environment_;
};

TEST_F(Notifications, TheCallbackIsReleasedWhenTheJobEndsOrItIsReplaced) {
  struct Case {
    const char* name;
    void (*let_go)(IBackgroundCopyJob* job, IUnknown* other);
  };
  const Case cases[] = {
      {"Complete", [](IBackgroundCopyJob* job, IUnknown*) { EXPECT_EQ(job->Complete(), S_OK); }},
      {"Cancel", [](IBackgroundCopyJob* job, IUnknown*) { EXPECT_EQ(job->Cancel(), S_OK); }},
      {"Replace", [](IBackgroundCopyJob* job,
                     IUnknown* other) { EXPECT_EQ(job->SetNotifyInterface(other), S_OK); }},
      {"Clear", [](IBackgroundCopyJob* job,
                   IUnknown*) { EXPECT_EQ(job->SetNotifyInterface(nullptr), S_OK); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CountingCallback callback;
    CountingCallback other;
    Owned<IBackgroundCopyJob> job = TransferredJob(std::string("out-") + c.name);
    ASSERT_EQ(job->SetNotifyInterface(&callback), S_OK);
    // The transfer happened before anyone listened: it is told now.
    ASSERT_TRUE(WaitFor([&] { return callback.calls == 1; }));
    EXPECT_GE(callback.count, 1u);
    c.let_go(job, &other);
    EXPECT_TRUE(WaitFor([&] { return callback.count == 0; }));
    if (job->Cancel() == S_OK) {
      EXPECT_TRUE(WaitFor([&] { return other.count == 0; }));
    }
    job.Reset();
    EXPECT_EQ(callback.calls, 1);
    EXPECT_EQ(other.count, 0u);
  }
}

// The callback lives in the apartment of the thread that registered it; when that apartment
// ends, the service lets go of it at once and calls it no more.
TEST_F(Notifications, TheCallbackIsReleasedWhenItsApartmentEnds) {
  CountingCallback callback;
  Owned<IBackgroundCopyJob> job(environment_.CreateJobWithFile(
      FileUrl(environment_.files().Join("source")), environment_.files().Join("out")));
  ASSERT_EQ(job->SetNotifyFlags(BG_NOTIFY_JOB_MODIFICATION), S_OK);
  ULONG held = 0;
  ULONG after_end = 1;
  std::thread registering([&] {
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    EXPECT_EQ(job->SetNotifyInterface(&callback), S_OK);
    held = callback.count;
    CoUninitialize();
    after_end = callback.count;
  });
  registering.join();
  EXPECT_GE(held, 1u);
  EXPECT_EQ(after_end, 0u);
  // A change that would raise an event reaches nobody.
  ASSERT_EQ(job->SetDescription(u"changed"), S_OK);
  Sleep(700);
  EXPECT_EQ(callback.calls, 0);
  EXPECT_EQ(callback.count, 0u);
  ASSERT_EQ(job->Cancel(), S_OK);
}

// Each move to TRANSFERRED or ERROR is told once, whichever path of the service sees it and
// however often: the service thread that made the move, its watch over the jobs with a
// callback, and the events that the callback asks for after they happened.
class ToldOnce : public Notifications {
 protected:
  void SetUp() override {
    source_ = environment_.files().Join("source");
    job_ = Owned<IBackgroundCopyJob>(
        environment_.CreateJobWithFile(FileUrl(source_), environment_.files().Join("out")));
    ASSERT_NE(job_, nullptr);
    ASSERT_EQ(job_->SetNotifyInterface(&callback_), S_OK);
  }
  void TearDown() override {
    if (job_ == nullptr) return;
    job_->Cancel();
    job_.Reset();
    EXPECT_TRUE(WaitFor([&] { return callback_.count == 0; }));
  }

  // Resumes the job and waits for `state`, then as long again as the service thread takes to
  // look at the jobs twice, so that an event told twice would be here.
  void ResumeUntil(BG_JOB_STATE state) {
    ASSERT_EQ(job_->Resume(), S_OK);
    ASSERT_TRUE(WaitFor([&] { return StateOf(job_) == state; }));
    Sleep(300);
  }

  std::string source_;
  Owned<IBackgroundCopyJob> job_;
  CountingCallback callback_;
};

TEST_F(ToldOnce, AnErrorAndTheTransferAfterIt) {
  // The source is missing, then there.
  ResumeUntil(BG_JOB_STATE_ERROR);
  EXPECT_EQ(callback_.errors, 1);
  ASSERT_TRUE(ReplaceFile(source_, "content"));
  ResumeUntil(BG_JOB_STATE_TRANSFERRED);
  EXPECT_EQ(callback_.errors, 1);
  EXPECT_EQ(callback_.transferred, 1);
}

TEST_F(ToldOnce, ATransferOfAJobTheServiceThreadLookedAtBefore) {
  ASSERT_TRUE(ReplaceFile(source_, "content"));
  // A change, then time for the service thread to look at the suspended job.
  ASSERT_EQ(job_->SetDescription(u"looked at"), S_OK);
  Sleep(300);
  ResumeUntil(BG_JOB_STATE_TRANSFERRED);
  EXPECT_EQ(callback_.transferred, 1);
}

TEST_F(ToldOnce, AnEventAskedForAgainOrAfterItHappened) {
  const ULONG both = BG_NOTIFY_JOB_ERROR | BG_NOTIFY_JOB_TRANSFERRED;
  ResumeUntil(BG_JOB_STATE_ERROR);
  ASSERT_EQ(job_->SetNotifyFlags(both), S_OK);
  Sleep(300);
  EXPECT_EQ(callback_.errors, 1);
  // Not asked for when it happens, the transfer is told when it is asked for, once.
  ASSERT_EQ(job_->SetNotifyFlags(BG_NOTIFY_JOB_ERROR), S_OK);
  ASSERT_TRUE(ReplaceFile(source_, "content"));
  ResumeUntil(BG_JOB_STATE_TRANSFERRED);
  EXPECT_EQ(callback_.transferred, 0);
  ASSERT_EQ(job_->SetNotifyFlags(both), S_OK);
  ASSERT_EQ(job_->SetNotifyFlags(both), S_OK);
  Sleep(300);
  EXPECT_EQ(callback_.transferred, 1);
  EXPECT_EQ(callback_.errors, 1);
}

}  // namespace
