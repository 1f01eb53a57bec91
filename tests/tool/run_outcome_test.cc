/*
 * Checks the exit status and the exact text that ReportRunOutcome produces for a given outcome. A
 * table of cases feeds a single parameterized test body: each case pairs an outcome with its
 * expected status and standard error, and standard output must stay empty throughout. Texts are
 * compared whole, so a changed word, a missing newline or another code format fails the case.
 */
#include "tool/run_outcome.h"

#include <gtest/gtest.h>

#include "tests/fakes/captured_output.h"

namespace {

struct ReportCase {
  // GoogleTest uses this as the test's name suffix, so it must be unique in the table and made of
  // letters, digits or underscores.
  const char* claim;
  RunOutcome outcome;
  int status;
  const char* standard_error;
};

// GoogleTest finds this by argument-dependent lookup and shows the claim for a failing case
// instead of the struct's raw bytes.
void PrintTo(const ReportCase& report, std::ostream* out) { *out << report.claim; }

class ReportRunOutcomeTest : public ::testing::TestWithParam<ReportCase> {};

TEST_P(ReportRunOutcomeTest, WritesOneLineToStandardErrorForAFailure) {
  const ReportCase& report = GetParam();
  fakes::CapturedOutput captured;
  int status = ReportRunOutcome(report.outcome);
  // The capture ends before the texts are read and before an expectation can print a failure
  // message of its own.
  captured.Finish();
  EXPECT_EQ(status, report.status);
  EXPECT_EQ(captured.standard_error(), report.standard_error);
  EXPECT_EQ(captured.standard_output(), "");
}

// Failed takes only a kind and a code, so the service's text is put in afterwards.
RunOutcome WithText(RunFailure failure, HRESULT result, std::u16string text) {
  RunOutcome outcome = RunOutcome::Failed(failure, result);
  outcome.service_text = std::move(text);
  return outcome;
}

// Cases without a service text end right after the code; the others add " - " and the text. In
// ServiceText the dash U+2013 must arrive as the UTF-8 bytes E2 80 93.
INSTANTIATE_TEST_SUITE_P(
    RunOutcome, ReportRunOutcomeTest,
    ::testing::Values(
        ReportCase{"Success", RunOutcome::Succeeded(), 0, ""},
        ReportCase{"Usage", RunOutcome::Failed(RunFailure::kUsage, S_OK), 1,
                   "Quillory URLToDownload LocalFileToDownloadInto\n"},
        ReportCase{"ComStart", RunOutcome::Failed(RunFailure::kStartCom, E_FAIL), 1,
                   "Failed to initialize COM. Error:80004005\n"},
        ReportCase{"NoManager",
                   RunOutcome::Failed(RunFailure::kConnectToService, REGDB_E_CLASSNOTREG), 1,
                   "Failed to connect to the transfer service. Error:80040154\n"},
        ReportCase{"ServiceText",
                   WithText(RunFailure::kListJobs, E_OUTOFMEMORY, u"Not enough memory \u2013 x."),
                   1,
                   "Failed to list the transfer jobs. Error:8007000E - Not enough memory "
                   "\xE2\x80\x93 x.\n"},
        ReportCase{"RefusedFile",
                   WithText(RunFailure::kAddFile, E_INVALIDARG, u"The URL is not supported."), 1,
                   "Failed to add the file to the download job. Error:80070057 - The URL is not "
                   "supported.\n"},
        ReportCase{"LocalNameNotText",
                   WithText(RunFailure::kLocalNameNotText,
                            HRESULT_FROM_WIN32(ERROR_NO_UNICODE_TRANSLATION), u"Not text."),
                   1,
                   "Failed to add the file to the download job: the local file name is not "
                   "valid UTF-8 text. Error:80070459 - Not text.\n"},
        ReportCase{"UrlNotText",
                   RunOutcome::Failed(RunFailure::kUrlNotText,
                                      HRESULT_FROM_WIN32(ERROR_NO_UNICODE_TRANSLATION)),
                   1,
                   "Failed to add the file to the download job: the URL is not valid UTF-8 "
                   "text. Error:80070459\n"},
        ReportCase{"CancelledJob",
                   WithText(RunFailure::kJobCancelled, E_ABORT, u"The operation was aborted."), 1,
                   "The download job was cancelled before its file was delivered. "
                   "Error:80004004 - The operation was aborted.\n"},
        ReportCase{"ServiceTextOnOneLine",
                   WithText(RunFailure::kListJobs, E_OUTOFMEMORY, u"First.\r\nSecond.\r\n"), 1,
                   "Failed to list the transfer jobs. Error:8007000E - First.  Second.\n"}),
    [](const ::testing::TestParamInfo<ReportCase>& param_info) { return param_info.param.claim; });

}  // namespace
