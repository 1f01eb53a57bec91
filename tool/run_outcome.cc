/*
 * Turns the outcome of a run into an exit status and, for a failure, one line on standard error.
 * ReportRunOutcome picks the wording by the kind of failure; ReportFailure adds the code and the
 * service's text, once OnOneLine has flattened it. Success prints nothing and gives 0, anything
 * else gives 1.
 */
#include "tool/run_outcome.h"

#include <cstdio>

#include "platform/crt/wide_stdio.h"

namespace {

// The report is one line, whatever line breaks the service's text holds.
std::u16string OnOneLine(const std::u16string& text) {
  std::u16string line = text;
  for (char16_t& unit : line) {
    // Each unit becomes one blank, so a CR LF inside the text leaves two: "First.\r\nSecond.\r\n"
    // ends as "First.  Second." after the trailing blanks are cut.
    if (unit == u'\r' || unit == u'\n') unit = u' ';
  }
  while (!line.empty() && line.back() == u' ') line.pop_back();
  return line;
}

int ReportFailure(const char* what_failed, const RunOutcome& outcome) {
  // HRESULT is signed while %X takes an unsigned value; E_FAIL prints as 80004005.
  auto code = static_cast<unsigned>(outcome.result);
  std::u16string text = OnOneLine(outcome.service_text);
  // Tested after flattening, so a text of nothing but blanks and line breaks leaves no dangling "
  // - ".
  if (text.empty()) {
    std::fprintf(stderr, "%s. Error:%08X\n", what_failed, code);
  } else {
    // In this wide format %hs takes the narrow what_failed and %s the UTF-16 text.
    fwprintf(stderr, u"%hs. Error:%08X - %s\n", what_failed, code, text.c_str());
  }
  return 1;
}

}  // namespace

int ReportRunOutcome(const RunOutcome& outcome) {
  // Without a default label, compilers that warn about unhandled enumerators can point out a new
  // RunFailure that has no wording yet.
  switch (outcome.failure) {
    case RunFailure::kNone:
      return 0;
    // Prints no code, since a wrong argument count is not a failed call.
    case RunFailure::kUsage:
      std::fputs("Quillory URLToDownload LocalFileToDownloadInto\n", stderr);
      return 1;
    case RunFailure::kStartCom:
      return ReportFailure("Failed to initialize COM", outcome);
    case RunFailure::kConnectToService:
      return ReportFailure("Failed to connect to the transfer service", outcome);
    case RunFailure::kListJobs:
      return ReportFailure("Failed to list the transfer jobs", outcome);
    case RunFailure::kCreateJob:
      return ReportFailure("Failed to create the download job", outcome);
    // This kind and the next carry the same code, 80070459, so only the wording tells which
    // argument was refused.
    case RunFailure::kUrlNotText:
      return ReportFailure(
          "Failed to add the file to the download job: the URL is not valid UTF-8 text", outcome);
    case RunFailure::kLocalNameNotText:
      return ReportFailure(
          "Failed to add the file to the download job: the local file name is not valid UTF-8 "
          "text",
          outcome);
    case RunFailure::kAddFile:
      return ReportFailure("Failed to add the file to the download job", outcome);
    case RunFailure::kCreateCallback:
      return ReportFailure("Failed to create the notification callback", outcome);
    case RunFailure::kRegisterCallback:
      return ReportFailure("Failed to register the notification callback", outcome);
    case RunFailure::kReadJobState:
      return ReportFailure("Failed to read the state of the download job", outcome);
    // The poll loop gives this kind and the next the same E_ABORT; again the wording alone
    // separates them.
    case RunFailure::kJobCancelled:
      return ReportFailure("The download job was cancelled before its file was delivered", outcome);
    case RunFailure::kJobAcknowledged:
      return ReportFailure("The download job was completed outside this run", outcome);
    case RunFailure::kCompleteJob:
      return ReportFailure("Failed to complete the download job", outcome);
  }
  // Only a value outside the enumeration gets here; it is still a failure.
  return ReportFailure("Failed", outcome);
}
