// How a run ends, and the one place where a failure becomes words and an exit status.
#pragma once

#include <string>

#include "platform/com/hresult.h"

// What failed. Each value has its own words in ReportRunOutcome.
enum class RunFailure {
  kNone,
  kUsage,             // not exactly two arguments
  kStartCom,          // CoInitialize failed
  kConnectToService,  // the manager could not be created
  kListJobs,          // the job list could not be held
  kCreateJob,         // the download job could not be created
  kUrlNotText,        // the URL is not text in the code page, so it cannot go on unchanged
  kLocalNameNotText,  // the same for the local file's name
  kAddFile,           // the service refused the URL or the local name
  kCreateCallback,    // the notification callback could not be created
  kRegisterCallback,  // the job would not take the notification callback
  kReadJobState,      // the poll loop could not read the job's state
  kJobCancelled,      // the job ended cancelled before this run completed it
  kJobAcknowledged,   // the job was completed, but not by this run
  kCompleteJob,       // the transferred job could not be completed
};

struct RunOutcome {
  static RunOutcome Succeeded() { return {}; }
  static RunOutcome Failed(RunFailure failure, HRESULT result) { return {failure, result, {}}; }

  bool failed() const { return failure != RunFailure::kNone; }

  RunFailure failure = RunFailure::kNone;
  HRESULT result = S_OK;
  // The service's own words for `result`, when there was a manager to ask; else empty.
  std::u16string service_text;
};

// A success writes nothing and gives 0. A failure writes one line to standard error and gives
// 1: the usage line for kUsage; otherwise what failed, "Error:" and the result as 8
// upper-case hexadecimal digits, then " - " and the service's text when there is one
// ("Failed to initialize COM. Error:80004005").
int ReportRunOutcome(const RunOutcome& outcome);
