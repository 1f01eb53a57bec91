/*
 * Drives one job through its interface methods and checks three things: the result, the out-values
 * and the text left in the service's call log. The fixture holds a reference on the job
 * throughout, because a recorded call at a count of zero is logged as a violation. Replies are
 * scripted on the job before the calls that take them. The notification tests hand the job a
 * recording callback and follow the reference counts on callback, job and error before and after
 * each send.
 */
#include "tests/fakes/scripted_job.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "platform/com/task_memory.h"
#include "platform/com/task_memory_test_helper.h"
#include "tests/fakes/scripted_service.h"

namespace fakes {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A callback object that records what the service tells it and whether the job and error it
// is handed are held by someone while it runs.
class RecordingCallback final : public IBackgroundCopyCallback {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (riid != IID_IUnknown && riid != IID_IBackgroundCopyCallback) return E_NOINTERFACE;
    AddRef();
    *ppv = static_cast<IBackgroundCopyCallback*>(this);
    return S_OK;
  }
  // The count starts at zero and reaching zero deletes nothing, so a test can keep the callback on
  // the stack and still read the count after the last Release.
  ULONG AddRef() override { return ++references; }
  ULONG Release() override { return --references; }

  HRESULT JobTransferred(IBackgroundCopyJob* job) override {
    events.push_back("JobTransferred");
    job->AddRef();
    job->Release();
    return S_OK;
  }
  HRESULT JobError(IBackgroundCopyJob*, IBackgroundCopyError* error) override {
    events.push_back("JobError");
    LPWSTR text = nullptr;
    // GetProtocol is recorded by the error, whose count is zero outside the send. The call stays
    // free of a violation just because the sender holds a reference while the callback runs.
    error->GetProtocol(&text);
    CoTaskMemFree(text);
    // Differs from the S_OK of the other two methods, so the test can tell that SendJobError
    // passes on the callback's own result.
    return E_FAIL;
  }
  HRESULT JobModification(IBackgroundCopyJob*, DWORD reserved) override {
    events.push_back("JobModification " + std::to_string(reserved));
    return S_OK;
  }

  ULONG references = 0;
  std::vector<std::string> events;
};

class ScriptedJobTest : public ::testing::Test {
 protected:
  ScriptedService service;
  ScriptedJob& job = service.AddJob("job1");
  // Declared last and so destroyed first, while the service and its job still exist. It adds one
  // to the job's count without a log entry, which is why the expected call lists below don't
  // mention it.
  ServiceReference held{job};
};

TEST_F(ScriptedJobTest, AnswersStatesInTheScriptedSequence) {
  int actions = 0;
  // Calls one and two take the queued replies in order; calls three and four find the queue empty
  // and get the Otherwise reply.
  job.get_state.Queue({S_OK, BG_JOB_STATE_CONNECTING})
      .Queue({S_OK, BG_JOB_STATE_TRANSFERRING}, [&] { ++actions; })
      .Otherwise({S_OK, BG_JOB_STATE_TRANSFERRED});
  BG_JOB_STATE states[4] = {};
  for (BG_JOB_STATE& state : states) EXPECT_EQ(job.GetState(&state), S_OK);
  EXPECT_THAT(states, ElementsAre(BG_JOB_STATE_CONNECTING, BG_JOB_STATE_TRANSFERRING,
                                  BG_JOB_STATE_TRANSFERRED, BG_JOB_STATE_TRANSFERRED));
  // The action belongs to the second reply alone, so four calls run it once.
  EXPECT_EQ(actions, 1);
  EXPECT_EQ(job.get_state.calls(), 4);
}

TEST_F(ScriptedJobTest, UnscriptedMethodsAnswerNotImplementedWithClearedOutputs) {
  BG_JOB_PRIORITY priority = BG_JOB_PRIORITY_LOW;
  EXPECT_EQ(job.GetPriority(&priority), E_NOTIMPL);
  // FOREGROUND is the enumerator with value 0. Starting from LOW shows that the method cleared the
  // out-value even though it failed.
  EXPECT_EQ(priority, BG_JOB_PRIORITY_FOREGROUND);
  EXPECT_EQ(job.Resume(), E_NOTIMPL);
  // Suspend has no Responses member of its own, so it is scripted by method name.
  job.ResultOf("Suspend").Always(S_OK);
  EXPECT_EQ(job.Suspend(), S_OK);
  EXPECT_THAT(service.log().calls(),
              ElementsAre("job1.GetPriority", "job1.Resume", "job1.Suspend"));
}

TEST_F(ScriptedJobTest, RecordsTheArgumentsThatMatter) {
  job.add_file.Always(S_OK);
  job.set_priority.Always(S_OK);
  job.set_notify_flags.Always(S_OK);
  // The log holds UTF-8: the single UTF-16 unit 00E9 appears as the two bytes C3 A9 in the entry
  // expected below.
  EXPECT_EQ(job.AddFile(u"http://127.0.0.1/f\u00e9", u"/tmp/f"), S_OK);
  EXPECT_EQ(job.SetPriority(BG_JOB_PRIORITY_FOREGROUND), S_OK);
  EXPECT_EQ(job.SetNotifyFlags(0x1B), S_OK);
  EXPECT_THAT(service.log().calls(),
              ElementsAre("job1.AddFile(http://127.0.0.1/f\xC3\xA9, /tmp/f)", "job1.SetPriority(0)",
                          "job1.SetNotifyFlags(0x1B)"));
}

TEST_F(ScriptedJobTest, HandsOutTheCertificateHashAsOneBlock) {
  std::vector<BYTE> hash(20);
  // Gives 0, 7, 14 up to 133, which fits a byte without wrapping. The values are distinct, so a
  // shifted or short copy would fail the memcmp.
  for (std::size_t i = 0; i < hash.size(); ++i) hash[i] = static_cast<BYTE>(i * 7);
  job.get_client_certificate.Always(
      {S_OK, BG_CERT_STORE_LOCATION_LOCAL_MACHINE, u"MY", hash, std::nullopt});
  std::size_t blocks_before = CoTaskMemLiveBlocks();
  BG_CERT_STORE_LOCATION location = BG_CERT_STORE_LOCATION_CURRENT_USER;
  LPWSTR store = nullptr;
  BYTE* blob = nullptr;
  // A non-null start value, never dereferenced, so that null afterwards proves the method wrote
  // it.
  LPWSTR subject = reinterpret_cast<LPWSTR>(&job);
  EXPECT_EQ(job.GetClientCertificate(&location, &store, &blob, &subject), S_OK);
  EXPECT_EQ(location, BG_CERT_STORE_LOCATION_LOCAL_MACHINE);
  EXPECT_EQ(std::u16string(store), u"MY");
  EXPECT_EQ(std::memcmp(blob, hash.data(), hash.size()), 0);
  EXPECT_EQ(subject, nullptr);
  // One block for the store name and one for the hash; the absent subject allocates nothing.
  EXPECT_EQ(CoTaskMemLiveBlocks(), blocks_before + 2);
  CoTaskMemFree(store);
  CoTaskMemFree(blob);
}

TEST_F(ScriptedJobTest, KeepsTheNotifyInterfaceAndCallsItAsTheService) {
  ScriptedError& error = service.AddError("error");
  error.get_protocol.Always({S_OK, u"http"});
  RecordingCallback callback;
  job.set_notify_interface.Always(S_OK);
  // Nothing has been registered yet, so there is no object to ask for the callback interface.
  EXPECT_EQ(job.SendJobTransferred(), E_UNEXPECTED);

  EXPECT_EQ(job.SetNotifyInterface(&callback), S_OK);
  EXPECT_EQ(callback.references, 1u);
  EXPECT_EQ(job.SendJobTransferred(), S_OK);
  EXPECT_EQ(job.SendJobError(error), E_FAIL);
  EXPECT_EQ(job.SendJobModification(7), S_OK);
  EXPECT_THAT(callback.events, ElementsAre("JobTransferred", "JobError", "JobModification 7"));
  // Still the one reference taken at registration: each send released the interface it had queried
  // for. The job is likewise back to the fixture's one reference and the error to zero.
  EXPECT_EQ(callback.references, 1u);
  EXPECT_EQ(job.references(), 1u);
  EXPECT_EQ(error.references(), 0u);

  job.DropNotifyInterface();
  EXPECT_EQ(callback.references, 0u);
  EXPECT_THAT(service.log().violations(), IsEmpty());
}

TEST_F(ScriptedJobTest, FailedRegistrationKeepsNothing) {
  RecordingCallback callback;
  job.set_notify_interface.Always(E_ACCESSDENIED);
  // A scripted failure must leave the callback without an AddRef, or its count would never return
  // to zero.
  EXPECT_EQ(job.SetNotifyInterface(&callback), E_ACCESSDENIED);
  EXPECT_EQ(job.notify_interface(), nullptr);
  EXPECT_EQ(callback.references, 0u);
}

}  // namespace
}  // namespace fakes
