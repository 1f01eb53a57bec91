/*
 * Drives CCallback the way a service would: calls come in on IBackgroundCopyCallback and must
 * reach the overridden handler with the same job, error and reserved value, and the handler's
 * result must travel back. A recording subclass notes each call and then answers as the test has
 * set it up. The fixture holds one reference on that object and expects its own release to be the
 * last, so a test must balance the references it takes, or clear the fixture's pointer when it
 * gives the object away.
 */
#include "bits/callback.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <new>
#include <string>
#include <utility>
#include <vector>

#include "platform/atl/com_object.h"
#include "platform/atl/module.h"
#include "tests/fakes/scripted_service.h"

namespace BITS {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A living callback object raises this module's lock count by one; the lifetime test reads the
// count before, during and after.
CComModule module;

// What a handler was given, and whether the handles still pointed at the service's objects.
struct HandlerCall {
  // The pointers below are stored without a reference, so they serve for comparison and must not
  // be called through later.
  std::string handler;
  IBackgroundCopyJob* job;
  IBackgroundCopyError* error;
  DWORD reserved;
};

// Runs on across tests and is not reset, so a test compares it with a value read beforehand, not
// with a fixed number.
int destroyed_callbacks = 0;

// Each handler records its call before it asks Answer() for the result, so the call is on record
// even when the answer is an exception.
class CRecordingCallback : public CCallback {
 public:
  ~CRecordingCallback() override { ++destroyed_callbacks; }

  HRESULT OnJobError(CJob& job, CError& error) override {
    calls.push_back({"OnJobError", job.get(), error.get(), 0});
    return Answer();
  }
  HRESULT OnJobModification(CJob& job, DWORD reserved) override {
    calls.push_back({"OnJobModification", job.get(), nullptr, reserved});
    return Answer();
  }
  HRESULT OnTransferred(CJob& job) override {
    calls.push_back({"OnTransferred", job.get(), nullptr, 0});
    return Answer();
  }

  std::vector<HandlerCall> calls;
  HRESULT handler_result = S_OK;
  bool throw_bad_alloc = false;

 private:
  // The exception wins over handler_result when both are set.
  HRESULT Answer() const {
    if (throw_bad_alloc) throw std::bad_alloc();
    return handler_result;
  }
};

using CRecordingObject = CComObject<CRecordingCallback>;

// A callback object with one reference, taken by QueryInterface as the download path takes
// it; released at the end unless the test gave it up.
class CallbackTest : public ::testing::Test {
 protected:
  // CreateInstance returns the object with a count of zero, so the query is what brings it to one.
  // The pointer it yields is dropped because the fixture releases that reference through object_.
  void SetUp() override {
    ASSERT_EQ(CRecordingObject::CreateInstance(&object_), S_OK);
    void* unknown = nullptr;
    ASSERT_EQ(object_->QueryInterface(IID_IUnknown, &unknown), S_OK);
  }
  void TearDown() override {
    // Null means the test passed its reference on. Otherwise this release must be the last, which
    // catches a reference leaked by the test or by the callback.
    if (object_ != nullptr) {
      EXPECT_EQ(object_->Release(), 0u);
    }
    EXPECT_THAT(service_.log().violations(), IsEmpty());
  }

  // Declared first because the initializers of job_ and error_ call it.
  fakes::ScriptedService service_;
  fakes::ScriptedJob& job_ = service_.AddJob("job1");
  fakes::ScriptedError& error_ = service_.AddError("error");
  CRecordingObject* object_ = nullptr;
};

TEST(CallbackObject, StartsWithoutReferencesAndHoldsTheModuleWhileItLives) {
  const LONG locks_before = module.GetLockCount();
  const int destroyed_before = destroyed_callbacks;
  CRecordingObject* object = nullptr;
  ASSERT_EQ(CRecordingObject::CreateInstance(&object), S_OK);
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(module.GetLockCount(), locks_before + 1);

  EXPECT_EQ(object->AddRef(), 1u);  // the pointer from CreateInstance carried none
  EXPECT_EQ(object->AddRef(), 2u);
  EXPECT_EQ(object->Release(), 1u);
  EXPECT_EQ(destroyed_callbacks, destroyed_before);
  EXPECT_EQ(object->Release(), 0u);
  EXPECT_EQ(destroyed_callbacks, destroyed_before + 1);
  EXPECT_EQ(module.GetLockCount(), locks_before);
}

TEST(CallbackObject, CreateInstanceRefusesANullOutPointer) {
  EXPECT_EQ(CRecordingObject::CreateInstance(nullptr), E_POINTER);
}

TEST_F(CallbackTest, AnswersIUnknownAndTheCallbackInterfaceWithItsOwnPointer) {
  void* unknown = nullptr;
  void* callback = nullptr;
  ASSERT_EQ(object_->QueryInterface(IID_IUnknown, &unknown), S_OK);
  ASSERT_EQ(object_->QueryInterface(IID_IBackgroundCopyCallback, &callback), S_OK);
  // COM identity is judged on the IUnknown pointer, so both sides are converted to it before they
  // are compared.
  EXPECT_EQ(static_cast<IUnknown*>(unknown),
            static_cast<IUnknown*>(static_cast<IBackgroundCopyCallback*>(object_)));
  EXPECT_EQ(static_cast<IBackgroundCopyCallback*>(callback),
            static_cast<IBackgroundCopyCallback*>(object_));
  // One reference each, on top of the fixture's.
  EXPECT_EQ(object_->Release(), 2u);
  EXPECT_EQ(object_->Release(), 1u);
}

TEST_F(CallbackTest, AnswersNoOtherInterface) {
  for (const IID& iid : {IID_IBackgroundCopyCallback2, IID_IBackgroundCopyJob}) {
    void* answered = this;  // any non-null value, to see it cleared
    EXPECT_EQ(object_->QueryInterface(iid, &answered), E_NOINTERFACE);
    EXPECT_EQ(answered, nullptr);
  }
  EXPECT_EQ(object_->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
  // The fixture's reference plus this one make two; a refused query that had added a reference
  // would give more.
  EXPECT_EQ(object_->AddRef(), 2u);  // the failed queries took nothing
  EXPECT_EQ(object_->Release(), 1u);
}

TEST_F(CallbackTest, EachMethodCallsItsHandlerWithTheServicesObjects) {
  IBackgroundCopyCallback* callback = object_;
  EXPECT_EQ(callback->JobTransferred(job_.pointer()), S_OK);
  EXPECT_EQ(callback->JobError(job_.pointer(), error_.pointer()), S_OK);
  // One value with its top bit set and one of zero: the reserved argument must arrive as sent,
  // neither narrowed nor replaced.
  EXPECT_EQ(callback->JobModification(job_.pointer(), 0xDEADBEEF), S_OK);
  EXPECT_EQ(callback->JobModification(job_.pointer(), 0), S_OK);

  ASSERT_EQ(object_->calls.size(), 4u);
  EXPECT_EQ(object_->calls[0].handler, "OnTransferred");
  EXPECT_EQ(object_->calls[0].job, job_.pointer());
  EXPECT_EQ(object_->calls[1].handler, "OnJobError");
  EXPECT_EQ(object_->calls[1].job, job_.pointer());
  EXPECT_EQ(object_->calls[1].error, error_.pointer());
  EXPECT_EQ(object_->calls[2].handler, "OnJobModification");
  EXPECT_EQ(object_->calls[2].reserved, 0xDEADBEEFu);
  EXPECT_EQ(object_->calls[3].reserved, 0u);
}

TEST_F(CallbackTest, HandlerResultsReachTheServiceUnchanged) {
  IBackgroundCopyCallback* callback = object_;
  // S_FALSE is a success code other than S_OK, so a callback that reduced results to plain success
  // or failure would be caught as well.
  for (HRESULT result : {S_FALSE, E_FAIL, BG_E_NETWORK_DISCONNECTED}) {
    object_->handler_result = result;
    EXPECT_EQ(callback->JobTransferred(job_.pointer()), result);
    EXPECT_EQ(callback->JobError(job_.pointer(), error_.pointer()), result);
    EXPECT_EQ(callback->JobModification(job_.pointer(), 7), result);
  }
}

TEST_F(CallbackTest, AHandlerOutOfMemoryReachesTheServiceAsAResult) {
  IBackgroundCopyCallback* callback = object_;
  object_->throw_bad_alloc = true;
  // A C++ exception must not cross a COM call, so each interface method has to turn bad_alloc into
  // a result itself.
  EXPECT_EQ(callback->JobTransferred(job_.pointer()), E_OUTOFMEMORY);
  EXPECT_EQ(callback->JobError(job_.pointer(), error_.pointer()), E_OUTOFMEMORY);
  EXPECT_EQ(callback->JobModification(job_.pointer(), 0), E_OUTOFMEMORY);
}

// Delivered as the service delivers them: through the object kept by SetNotifyInterface,
// with the service's own references on the job and the error for the length of each call.
TEST_F(CallbackTest, NotificationsLeaveTheServicesReferencesAsTheyWere) {
  job_.set_notify_interface.Always(S_OK);
  CJob job_handle;
  job_.HandOut(job_handle.Receive());
  ASSERT_EQ(job_handle->SetNotifyInterface(static_cast<IBackgroundCopyCallback*>(object_)), S_OK);
  // SetNotifyInterface added a second reference; giving up the fixture's leaves one.
  EXPECT_EQ(object_->Release(), 1u);  // the service's reference alone keeps it now
  // Clearing object_ keeps TearDown from releasing again. The plain pointer is good for reading
  // the calls until the notify interface is dropped.
  CRecordingObject* object = std::exchange(object_, nullptr);

  EXPECT_EQ(job_.SendJobTransferred(), S_OK);
  EXPECT_EQ(job_.SendJobError(error_), S_OK);
  EXPECT_EQ(job_.SendJobModification(3), S_OK);
  // Any reference the callback's temporary handles released by mistake, or failed to give back,
  // would move these two counts away from one and zero.
  EXPECT_EQ(job_.references(), 1u);  // the test's handle
  EXPECT_EQ(error_.references(), 0u);
  ASSERT_EQ(object->calls.size(), 3u);
  EXPECT_EQ(object->calls[2].reserved, 3u);

  const int destroyed_before = destroyed_callbacks;
  // Gives up the last reference and destroys the callback, so `object` must not be used after
  // this.
  job_.DropNotifyInterface();
  EXPECT_EQ(destroyed_callbacks, destroyed_before + 1);
}

}  // namespace
}  // namespace BITS
