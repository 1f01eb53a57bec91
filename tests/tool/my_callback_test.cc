/*
 * Checks the text CMyCallback prints for the error, transferred and modification notifications of
 * a scripted job. SetUp registers the callback with the job and gives up its own reference, so the
 * job's notifications drive it. Printed captures the output of a single notification, and the
 * tests compare it character for character. TearDown drops the registration before the closing
 * checks, since the job would otherwise still hold the callback.
 */
#include "tool/my_callback.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/atl/com_object.h"
#include "platform/com/task_memory_test_helper.h"
#include "tests/fakes/captured_output.h"
#include "tests/fakes/scripted_service.h"

namespace {

// A CMyCallback registered with a scripted job, as the download path registers it, so that
// notifications reach it the way the service sends them.
class MyCallbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // ATL creates the object with a reference count of 0, so the QueryInterface below takes the
    // first reference.
    ASSERT_EQ(CComObject<CMyCallback>::CreateInstance(&callback_), S_OK);
    job.set_notify_interface.Always(S_OK);
    void* unknown = nullptr;
    ASSERT_EQ(callback_->QueryInterface(IID_IUnknown, &unknown), S_OK);
    BITS::CJob job_handle;
    job.HandOut(job_handle.Receive());
    ASSERT_EQ(job_handle->SetNotifyInterface(static_cast<IUnknown*>(unknown)), S_OK);
    // The job keeps its own reference from SetNotifyInterface, so the callback survives this and
    // goes once the registration is dropped.
    static_cast<IUnknown*>(unknown)->Release();
  }
  void TearDown() override {
    job.DropNotifyInterface();
    fakes::ExpectCleanEnd(service, blocks_before_);
  }

  // What `send` printed; every notification must answer S_OK.
  std::string Printed(const std::function<HRESULT()>& send) {
    fakes::CapturedOutput captured;
    EXPECT_EQ(send(), S_OK);
    captured.Finish();
    EXPECT_EQ(captured.standard_error(), "");
    return captured.standard_output();
  }

  fakes::ScriptedService service;
  fakes::ScriptedJob& job = service.AddJob("job1");
  fakes::ScriptedError& error = service.AddError("error");

 private:
  // Initialised after the members above it and before SetUp creates the callback, so a block that
  // a notification leaves behind shows as a difference.
  std::size_t blocks_before_ = CoTaskMemLiveBlocks();
  CComObject<CMyCallback>* callback_ = nullptr;
};

TEST_F(MyCallbackTest, JobErrorPrintsTheDisplayNameAndTheErrorsTexts) {
  job.get_display_name.Always({S_OK, u"BITS Sample Job"});
  error.get_error_description.Always({S_OK, u"The server returned 404."});
  // S_FALSE is a success code, so its text is still printed.
  error.get_error_context_description.Always({S_FALSE, u"The remote file."});
  error.get_protocol.Always({S_OK, u"http"});
  EXPECT_EQ(Printed([&] { return job.SendJobError(error); }),
            "OnJobError called, Description:BITS Sample Job, Error Description:The server "
            "returned 404., Error Context:The remote file., Protocol:http\n");
}

// Each label stays in place with nothing after it, and Printed confirms that the callback still
// answers S_OK.
TEST_F(MyCallbackTest, TextsThatCannotBeReadPrintEmpty) {
  job.get_display_name.Always({E_ACCESSDENIED});
  error.get_error_description.Always({E_FAIL});
  error.get_error_context_description.Always({S_OK});  // success without a text
  error.get_protocol.Always({BG_E_PROTOCOL_NOT_AVAILABLE});
  EXPECT_EQ(Printed([&] { return job.SendJobError(error); }),
            "OnJobError called, Description:, Error Description:, Error Context:, Protocol:\n");
  EXPECT_EQ(Printed([&] { return job.SendJobTransferred(); }),
            "OnTransferred called, Job Description:\n");
  EXPECT_EQ(Printed([&] { return job.SendJobModification(0); }),
            "OnJobModification called, Job Description:\n");
}

TEST_F(MyCallbackTest, TransferredAndModificationPrintTheDisplayName) {
  job.get_display_name.Always({S_OK, u"BITS Sample Job"});
  EXPECT_EQ(Printed([&] { return job.SendJobTransferred(); }),
            "OnTransferred called, Job Description:BITS Sample Job\n");
  // The reserved value is not shown.
  for (DWORD reserved : {0u, 1u, 0xFFFFFFFFu}) {
    EXPECT_EQ(Printed([&] { return job.SendJobModification(reserved); }),
              "OnJobModification called, Job Description:BITS Sample Job\n");
  }
}

TEST_F(MyCallbackTest, TextsArePrintedAsTheServiceGaveThem) {
  // The UTF-16 text comes out as UTF-8: U+00FC becomes C3 BC, and the surrogate pair of U+1F4E6
  // becomes the four bytes F0 9F 93 A6. The %s must come through unchanged, so the name cannot
  // serve as a format string.
  job.get_display_name.Always({S_OK, u"Z\u00fcrich \u65e5\u672c \U0001F4E6 100%s"});
  EXPECT_EQ(Printed([&] { return job.SendJobTransferred(); }),
            "OnTransferred called, Job Description:Z\xC3\xBCrich \xE6\x97\xA5\xE6\x9C\xAC "
            "\xF0\x9F\x93\xA6 100%s\n");
}

}  // namespace
