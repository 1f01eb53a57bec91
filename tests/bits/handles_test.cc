/*
 * Checks the text accessors of the job, error and manager handles, which call a COM method that
 * returns a string in task memory and copy it into a std::u16string. A table names, for each
 * accessor, the scripted replies to fill, the call to make and the log line it must leave. One
 * parameterized test runs the same three replies through each of them, and two plain tests cover
 * an explicit language and empty handles.
 */
#include "bits/handles.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "platform/com/task_memory_test_helper.h"
#include "tests/fakes/scripted_service.h"

namespace BITS {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// One scenario per accessor: the objects it calls, filled handles of them, and the
// accessor itself.
class AccessorScenario {
 public:
  // Fills the handles through the same Receive() path that a real out parameter would use.
  AccessorScenario() {
    job_.HandOut(job_handle_.Receive());
    error_.HandOut(error_handle_.Receive());
    service_.manager().HandOut(manager_handle_.Receive());
  }

  fakes::ScriptedService& service() { return service_; }
  fakes::ScriptedJob& job() { return job_; }
  fakes::ScriptedError& error() { return error_; }
  fakes::ScriptedManager& manager() { return service_.manager(); }
  const CJob& job_handle() const { return job_handle_; }
  const CError& error_handle() const { return error_handle_; }
  const CManager& manager_handle() const { return manager_handle_; }

 private:
  // Declared first: the fakes belong to it, and the handles below are destroyed before it, so
  // their releases still find living objects.
  fakes::ScriptedService service_;
  fakes::ScriptedJob& job_ = service_.AddJob("job1");
  fakes::ScriptedError& error_ = service_.AddError("error");
  CJob job_handle_;
  CError error_handle_;
  CManager manager_handle_;
};

// Ties one accessor to the fake method behind it, so that the test body needs to know neither.
struct AccessorCase {
  const char* name;
  // The method's scripted replies.
  std::function<fakes::Responses<fakes::TextReply>&(AccessorScenario&)> replies;
  // Runs the accessor on its filled handle and leaves the text in the second argument.
  std::function<HRESULT(AccessorScenario&, std::u16string&)> call;
  // The log line expected for each call, arguments included.
  const char* recorded_call;
};

void PrintTo(const AccessorCase& accessor, std::ostream* out) { *out << accessor.name; }

// The first lambda of each entry returns `auto&`, so replies are queued on the fake itself and not
// on a copy. Where a method takes a language, the recorded line shows 0x400, the value passed when
// the caller names none.
const AccessorCase kAccessors[] = {
    {"JobDisplayName", [](AccessorScenario& s) -> auto& {return s.job().get_display_name;
}  // namespace
, [](AccessorScenario& s, std::u16string& out) { return s.job_handle().GetDisplayName(out); },
    "job1.GetDisplayName"
}  // namespace BITS
, {"ErrorDescription", [](AccessorScenario& s) -> auto& {return s.error().get_error_description;
}
,
    [](AccessorScenario& s, std::u16string& out) {
      return s.error_handle().GetErrorDescription(out);
    },
    "error.GetErrorDescription(0x400)"
}
, {"ErrorContextDescription",
   [](AccessorScenario& s) -> auto& {return s.error().get_error_context_description;
}
,
    [](AccessorScenario& s, std::u16string& out) {
      return s.error_handle().GetErrorContextDescription(out);
    },
    "error.GetErrorContextDescription(0x400)"
}
, {"ErrorProtocol", [](AccessorScenario& s) -> auto& {return s.error().get_protocol;
}
, [](AccessorScenario& s, std::u16string& out) { return s.error_handle().GetProtocol(out); },
    "error.GetProtocol"
}
, {"ManagerErrorDescription",
   [](AccessorScenario& s) -> auto& {return s.manager().get_error_description;
}
,
    [](AccessorScenario& s, std::u16string& out) {
      // The code appears in the log as 0x80200010, which shows that it is handed on unchanged.
      return s.manager_handle().GetErrorDescription(BG_E_NETWORK_DISCONNECTED, out);
    },
    "manager.GetErrorDescription(0x80200010, 0x400)"
}
,
}
;

class TextAccessorTest : public ::testing::TestWithParam<AccessorCase> {
 protected:
  void TearDown() override { EXPECT_THAT(scenario.service().log().violations(), IsEmpty()); }

  AccessorScenario scenario;
};

TEST_P(TextAccessorTest, PassesTheTextAndTheResultThrough) {
  const AccessorCase& accessor = GetParam();
  std::size_t blocks_before = CoTaskMemLiveBlocks();
  // Used up in this order: a success other than S_OK with text, a success with no text, and a
  // failure.
  accessor.replies(scenario).Queue({S_FALSE, u"first"}).Queue({S_OK}).Queue({E_ACCESSDENIED});
  std::u16string out = u"previous";

  EXPECT_EQ(accessor.call(scenario, out), S_FALSE);
  EXPECT_EQ(out, u"first");
  EXPECT_EQ(accessor.call(scenario, out), S_OK);
  // Success without a text empties the string, so the text from the call before does not linger.
  EXPECT_EQ(out, u"");
  out = u"kept";
  EXPECT_EQ(accessor.call(scenario, out), E_ACCESSDENIED);
  // On failure the caller's string is left alone.
  EXPECT_EQ(out, u"kept");

  // The strings handed out by the replies were freed by the accessors.
  EXPECT_EQ(CoTaskMemLiveBlocks(), blocks_before);
  EXPECT_THAT(scenario.service().log().calls(),
              ElementsAre(accessor.recorded_call, accessor.recorded_call, accessor.recorded_call));
}

INSTANTIATE_TEST_SUITE_P(Handles, TextAccessorTest, ::testing::ValuesIn(kAccessors),
                         [](const ::testing::TestParamInfo<AccessorCase>& param_info) {
                           // Used as the test name, so names in the table must be unique and made
                           // of letters and digits.
                           return param_info.param.name;
                         });

TEST(Handles, LanguageIsPassedThroughWhenGiven) {
  AccessorScenario scenario;
  std::u16string out;
  // An explicit language must replace the default in each of the three accessors that take one.
  scenario.error_handle().GetErrorDescription(out, 0x0409);
  scenario.error_handle().GetErrorContextDescription(out, 0x0409);
  scenario.manager_handle().GetErrorDescription(S_OK, out, 0x0409);
  EXPECT_THAT(
      scenario.service().log().calls(),
      ElementsAre("error.GetErrorDescription(0x409)", "error.GetErrorContextDescription(0x409)",
                  "manager.GetErrorDescription(0x0, 0x409)"));
}

TEST(Handles, AccessorsOfEmptyHandlesCallNothing) {
  CJob job;
  CError error;
  CManager manager;
  std::u16string out = u"unchanged";
  // With no object to call, the accessor answers E_POINTER itself and does not touch the output.
  EXPECT_EQ(job.GetDisplayName(out), E_POINTER);
  EXPECT_EQ(error.GetErrorDescription(out), E_POINTER);
  EXPECT_EQ(error.GetErrorContextDescription(out), E_POINTER);
  EXPECT_EQ(error.GetProtocol(out), E_POINTER);
  EXPECT_EQ(manager.GetErrorDescription(E_FAIL, out), E_POINTER);
  EXPECT_EQ(out, u"unchanged");
}

}  // namespace
}  // namespace BITS
