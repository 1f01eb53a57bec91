/*
 * Drives the tool's download path against a scripted manager and job, and checks three things: the
 * lines it prints, the order of its calls to the service and the outcome it returns. The fixture
 * makes each set-up call succeed; a test then queues the states that the poll loop will read and
 * overrides single answers. Waits are logged instead of slept, so the loop runs at once and its
 * waits appear among the calls. TearDown checks that no callback object, reference or task memory
 * is left. The last test goes through QuilloryMain instead, to cover the error text and the exit
 * status.
 */
#include "tool/download_path.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/atl/module.h"
#include "platform/com/task_memory_test_helper.h"
#include "tests/fakes/captured_output.h"
#include "tests/fakes/manager_class_registration.h"
#include "tests/fakes/scripted_service.h"
#include "tool/download_path_test_helper.h"
#include "tool/run_sample.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// The callback object locks it while it lives, which shows when the object is gone.
CComModule module;

// Any fixed value serves: no test here compares it.
constexpr GUID kJobId = {0x1, 0x2, 0x3, {0, 1, 2, 3, 4, 5, 6, 7}};
constexpr BG_JOB_STATE kQueued = BG_JOB_STATE_QUEUED;
constexpr BG_JOB_STATE kConnecting = BG_JOB_STATE_CONNECTING;
constexpr BG_JOB_STATE kTransferring = BG_JOB_STATE_TRANSFERRING;
constexpr BG_JOB_STATE kSuspended = BG_JOB_STATE_SUSPENDED;
constexpr BG_JOB_STATE kError = BG_JOB_STATE_ERROR;
constexpr BG_JOB_STATE kTransientError = BG_JOB_STATE_TRANSIENT_ERROR;
constexpr BG_JOB_STATE kTransferred = BG_JOB_STATE_TRANSFERRED;
constexpr BG_JOB_STATE kAcknowledged = BG_JOB_STATE_ACKNOWLEDGED;
constexpr BG_JOB_STATE kCancelled = BG_JOB_STATE_CANCELLED;

// What a run prints before its first poll. Runs that end earlier spell out their shorter output
// themselves, and the lines about the manager do not appear because QuilloryMain prints them, not
// the download path.
const char kSetUpLines[] =
    "Creating Job with display name \"BITS Sample Job\"\n"
    "Adding file to download\n"
    "Setting notify interface\n"
    "Resuming job\n";

// The calls of a run that reaches its poll loop, up to the first wait.
const std::vector<std::string> kSetUpCalls = {
    "manager.CreateJob(BITS Sample Job, 0)",
    "job1.AddFile(http://127.0.0.1/file, /tmp/file)",
    "job1.SetPriority(0)",
    "job1.SetNotifyInterface(object)",
    "job1.SetNotifyFlags(0x1B)",
    "job1.Resume",
};

// Takes `first` by value and extends that copy, so the shared kSetUpCalls stays unchanged from
// test to test.
std::vector<std::string> Joined(std::vector<std::string> first,
                                const std::vector<std::string>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// A scripted job that the manager creates and that accepts every set-up call. Each test
// scripts its states; every wait of the loop is logged as "Sleep(<ms>)" and may run
// `during_wait`, as the apartment runs the service's notifications inside Sleep.
class DownloadPathTest : public ::testing::Test {
 protected:
  DownloadPathTest() {
    // Puts a reference to the scripted manager into the handle that Run passes on. TearDown gives
    // it back with Reset.
    manager.HandOut(manager_handle_.Receive());
    manager.create_job.Always({S_OK, &job, kJobId});
    job.add_file.Always(S_OK);
    job.set_priority.Always(S_OK);
    job.set_notify_interface.Always(S_OK);
    job.set_notify_flags.Always(S_OK);
    job.resume.Always(S_OK);
    job.complete.Always(S_OK);
    job.cancel.Always(S_OK);
    // The name that the callback prints in its notification lines.
    job.get_display_name.Always({S_OK, u"BITS Sample Job"});
    // Texts for the error object. The job does not hand that object out by default: a test that
    // scripts an error state must also script get_error.
    error.get_error_description.Always({S_OK, u"Not found."});
    error.get_error_context_description.Always({S_OK, u"The remote file."});
    error.get_protocol.Always({S_OK, u"http"});
  }

  void TearDown() override {
    // The service's hold on the callback is the last one; the object goes with it.
    job.DropNotifyInterface();
    // Back at the starting count only if the run kept no reference of its own to the callback; a
    // leaked one would keep the object, and its lock, alive.
    EXPECT_EQ(module.GetLockCount(), locks_before_);
    // The fixture's own reference goes first, so that it is not outstanding when the clean end is
    // checked.
    manager_handle_.Reset();
    fakes::ExpectCleanEnd(service, blocks_before_);
  }

  // Runs the download path to its end with the arguments a command line would give, leaving the
  // printed text in standard_output. It may be called more than once in a test; each call replaces
  // that text.
  RunOutcome Run(const char* url = "http://127.0.0.1/file", const char* local = "/tmp/file") {
    const char* const argv[] = {"Quillory", url, local, nullptr};
    fakes::CapturedOutput captured;
    RunOutcome outcome = RunDownloadPath(manager_handle_, argv, [this](DWORD milliseconds) {
      // Goes into the same log as the service's calls, so one list shows where each wait falls
      // between them.
      service.log().Add("Sleep(" + std::to_string(milliseconds) + ")");
      // Most tests leave this empty, and calling an empty std::function would throw.
      if (during_wait) during_wait();
    });
    // The capture is ended before its text is read.
    captured.Finish();
    standard_output = captured.standard_output();
    // Holds for failed runs too: the download path reports a failure through its RunOutcome, and
    // printing it is left to the caller.
    EXPECT_EQ(captured.standard_error(), "");
    return outcome;
  }

  // Scripts the states the loop reads, one per pass, in order.
  void States(std::initializer_list<BG_JOB_STATE> states) {
    // Each queued answer is used once, so the list needs one state per pass and must end with one
    // that stops the loop, such as kTransferred.
    for (BG_JOB_STATE state : states) job.get_state.Queue({S_OK, state});
  }

  // Declared first because the references below are bound to objects it owns; it is also destroyed
  // after the members that follow it.
  fakes::ScriptedService service;
  fakes::ScriptedManager& manager = service.manager();
  fakes::ScriptedJob& job = service.AddJob("job1");
  fakes::ScriptedError& error = service.AddError("error");
  std::function<void()> during_wait;
  std::string standard_output;

 private:
  BITS::CManager manager_handle_;
  // The module is shared by the whole program, so TearDown compares against this starting count.
  LONG locks_before_ = module.GetLockCount();
  // Taken before the constructor's body runs, so blocks allocated from then on and never freed
  // show up in TearDown.
  std::size_t blocks_before_ = CoTaskMemLiveBlocks();
};

// Three passes, one for each state: Connecting prints only its name, Transferring also reads the
// progress, and Transferred completes the job and ends the loop.
TEST_F(DownloadPathTest, FirstDownloadPollsUntilTransferredThenCompletes) {
  States({kConnecting, kTransferring, kTransferred});
  // The members are total bytes, bytes done, total files and files done. The line shows the file
  // in progress, files done plus one: 0 done of 1 gives "File 1 of 1".
  job.get_progress.Always({S_OK, BG_JOB_PROGRESS{1048576, 65536, 1, 0}});

  RunOutcome outcome = Run();

  EXPECT_FALSE(outcome.failed());
  EXPECT_EQ(standard_output, std::string(kSetUpLines) +
                                 "State: Connecting\n"
                                 "State:Transferring, File 1 of 1, 65536 bytes of 1048576 bytes\n"
                                 "Completing job\n");
  // Each pass waits before it reads the state, so three states take three waits. The progress is
  // read only in the Transferring pass, and the job is released after Complete.
  EXPECT_THAT(
      service.log().calls(),
      ElementsAreArray(Joined(kSetUpCalls, {"Sleep(2500)", "job1.GetState", "Sleep(2500)",
                                            "job1.GetState", "job1.GetProgress", "Sleep(2500)",
                                            "job1.GetState", "job1.Complete", "job1.Release"})));
  // Registered, and kept by the service alone.
  EXPECT_NE(job.notify_interface(), nullptr);
  // The run has returned, yet one lock remains: the callback object lives on through the reference
  // the job holds.
  EXPECT_EQ(module.GetLockCount(), 1);
}

// The wait comes first in a pass, so a notification delivered during it is printed above that
// pass's own state line. The second one arrives in the wait before the Transferred state is read,
// hence above "Completing job".
TEST_F(DownloadPathTest, NotificationsDuringTheWaitsPrintBetweenTheLoopsLines) {
  States({kTransferring, kTransferred});
  job.get_progress.Always({S_OK, BG_JOB_PROGRESS{10, 10, 1, 1}});
  int waits = 0;
  during_wait = [&] {
    // The counter goes up here, before either comparison, so it is 1 in the first wait and 2 in
    // the second.
    if (++waits == 1) job.SendJobModification(0);
    if (waits == 2) job.SendJobTransferred();
  };

  EXPECT_FALSE(Run().failed());

  EXPECT_EQ(standard_output, std::string(kSetUpLines) +
                                 "OnJobModification called, Job Description:BITS Sample Job\n"
                                 "State:Transferring, File 2 of 1, 10 bytes of 10 bytes\n"
                                 "OnTransferred called, Job Description:BITS Sample Job\n"
                                 "Completing job\n");
}

// One row of the progress table. The claim also becomes the suffix of the test's name, so it must
// be unique and made of letters, digits and underscores.
struct ProgressCase {
  const char* claim;
  BG_JOB_PROGRESS progress;
  const char* line;
};

// GoogleTest finds this by the argument's type and shows the claim; without it a failure would
// print the raw bytes of the struct.
void PrintTo(const ProgressCase& progress_case, std::ostream* out) { *out << progress_case.claim; }

class ProgressLineTest : public DownloadPathTest,
                         public ::testing::WithParamInterface<ProgressCase> {};

TEST_P(ProgressLineTest, ShowsTheCountsOfTheJob) {
  // A single Transferring pass, so exactly one progress line stands between the set-up lines and
  // the completion.
  States({kTransferring, kTransferred});
  job.get_progress.Always({S_OK, GetParam().progress});
  Run();
  EXPECT_EQ(standard_output,
            std::string(kSetUpLines) + GetParam().line + "\n" + "Completing job\n");
}

// The 64-bit row has 5 * 2^32 = 21474836480 bytes in total and 2^32 - 1 + 2 = 4294967297 done,
// both cut short by a 32-bit format. In the last row, files done plus one is 0xFFFFFFFF + 1, which
// wraps to 0. A size of BG_SIZE_UNKNOWN prints as a word instead of a number.
INSTANTIATE_TEST_SUITE_P(
    DownloadPath, ProgressLineTest,
    ::testing::Values(ProgressCase{"KnownSize",
                                   {1048576, 65536, 1, 0},
                                   "State:Transferring, File 1 of 1, 65536 bytes of 1048576 bytes"},
                      ProgressCase{"UnknownSize",
                                   {BG_SIZE_UNKNOWN, 4096, 1, 0},
                                   "State:Transferring, File 1 of 1, 4096 bytes of Unknown"},
                      ProgressCase{"AllFilesDoneStillTransferring",
                                   {500, 500, 1, 1},
                                   "State:Transferring, File 2 of 1, 500 bytes of 500 bytes"},
                      ProgressCase{
                          "SixtyFourBitCounts",
                          {0x100000000ull * 5, 0xFFFFFFFFull + 2, 3, 1},
                          "State:Transferring, File 2 of 3, 4294967297 bytes of 21474836480 bytes"},
                      ProgressCase{"FileNumberWrapsIn32Bits",
                                   {0, 0, 0xFFFFFFFFu, 0xFFFFFFFFu},
                                   "State:Transferring, File 0 of 4294967295, 0 bytes of 0 bytes"}),
    [](const ::testing::TestParamInfo<ProgressCase>& param_info) {
      return param_info.param.claim;
    });

TEST_F(DownloadPathTest, ProgressThatCannotBeReadPrintsNothingForThatPass) {
  States({kTransferring, kTransferring, kTransferred});
  // The first read fails and later ones succeed. Of the two Transferring passes only the second
  // prints a line, and the failure does not end the loop.
  job.get_progress.Queue({E_FAIL}).Otherwise({S_OK, BG_JOB_PROGRESS{8, 4, 1, 0}});
  Run();
  EXPECT_EQ(standard_output, std::string(kSetUpLines) +
                                 "State:Transferring, File 1 of 1, 4 bytes of 8 bytes\n"
                                 "Completing job\n");
}

// Transient and fatal errors are handled alike: print the error, resume the job, poll again. The
// download succeeds in the end despite three error passes.
TEST_F(DownloadPathTest, EveryErrorPassPrintsTheErrorAndResumes) {
  States({kTransientError, kError, kTransientError, kTransferred});
  job.get_error.Always({S_OK, &error});

  EXPECT_FALSE(Run().failed());

  const std::string transient =
      "State:Transient Error, Error Description:Not found., Error Context:The remote file., "
      "Protocol:http\nAttempting to resume job\n";
  const std::string fatal =
      "State:Error, Error Description:Not found., Error Context:The remote file., "
      "Protocol:http\nAttempting to resume job\n";
  EXPECT_EQ(standard_output,
            std::string(kSetUpLines) + transient + fatal + transient + "Completing job\n");
  // The error object is released only after Resume, at the end of the pass, and is fetched anew in
  // the next one.
  const std::vector<std::string> error_pass = {"Sleep(2500)",
                                               "job1.GetState",
                                               "job1.GetError",
                                               "error.GetErrorDescription(0x400)",
                                               "error.GetErrorContextDescription(0x400)",
                                               "error.GetProtocol",
                                               "job1.Resume",
                                               "error.Release"};
  std::vector<std::string> expected = kSetUpCalls;
  // One block for each of the three error states queued above; the final pass follows separately.
  for (int pass = 0; pass < 3; ++pass) expected = Joined(expected, error_pass);
  expected = Joined(expected, {"Sleep(2500)", "job1.GetState", "job1.Complete", "job1.Release"});
  EXPECT_THAT(service.log().calls(), ElementsAreArray(expected));
}

TEST_F(DownloadPathTest, ErrorTextsThatAreMissingPrintEmpty) {
  States({kError, kError, kTransferred});
  // First pass: an error object without a protocol or a context; second: no object at all.
  error.get_protocol.Always({BG_E_PROTOCOL_NOT_AVAILABLE});
  // Success without a text, which prints the same empty field as the failed protocol read above.
  error.get_error_context_description.Always({S_OK});
  // In the second pass there is no object to ask, so all three fields stay empty, but the line is
  // still printed and the job still resumed.
  job.get_error.Queue({S_OK, &error}).Queue({BG_E_ERROR_INFORMATION_UNAVAILABLE});

  EXPECT_FALSE(Run().failed());

  EXPECT_EQ(standard_output, std::string(kSetUpLines) +
                                 "State:Error, Error Description:Not found., Error Context:, "
                                 "Protocol:\n"
                                 "Attempting to resume job\n"
                                 "State:Error, Error Description:, Error Context:, Protocol:\n"
                                 "Attempting to resume job\n"
                                 "Completing job\n");
  // One Resume from the set-up and one for each of the two error passes.
  EXPECT_EQ(job.resume.calls(), 3);
}

TEST_F(DownloadPathTest, OtherStatesPrintTheirNameAndKeepPolling) {
  // BG_JOB_STATE runs from 0 to 8, so 9 and -1 have no name. They print as signed decimal numbers
  // and do not stop the loop.
  States({kQueued, kConnecting, kSuspended, static_cast<BG_JOB_STATE>(9),
          static_cast<BG_JOB_STATE>(-1), kSuspended, kTransferred});

  EXPECT_FALSE(Run().failed());

  EXPECT_EQ(standard_output, std::string(kSetUpLines) +
                                 "State: Queued\n"
                                 "State: Connecting\n"
                                 "State: Suspended\n"
                                 "State: 9\n"
                                 "State: -1\n"
                                 "State: Suspended\n"
                                 "Completing job\n");
  // One read for each of the seven queued states: the loop neither stops early nor reads again
  // after Transferred.
  EXPECT_EQ(job.get_state.calls(), 7);
}

TEST_F(DownloadPathTest, FinalStatesEndTheLoopAfterTheirStateLine) {
  for (BG_JOB_STATE final_state : {kCancelled, kAcknowledged}) {
    SCOPED_TRACE(final_state);
    // Queued answers are used before this standing one, so it would be seen only by a read past
    // the final state.
    job.get_state.Always({S_OK, kConnecting});
    job.get_state.Queue({S_OK, kConnecting}).Queue({S_OK, final_state});
    // Both rounds share one log; clearing it lets each be compared with a full list of its own
    // calls.
    service.log().ClearCalls();

    RunOutcome outcome = Run();

    EXPECT_EQ(outcome.failure,
              final_state == kCancelled ? RunFailure::kJobCancelled : RunFailure::kJobAcknowledged);
    // The state was read successfully, so no failing code from the service exists; the run
    // supplies E_ABORT itself.
    EXPECT_EQ(outcome.result, E_ABORT);
    EXPECT_EQ(standard_output,
              std::string(kSetUpLines) + "State: Connecting\n" +
                  (final_state == kCancelled ? "State: Cancelled\n" : "State: Acknowledged\n"));
    // The list ends with the release: a job that is already cancelled or acknowledged is neither
    // cancelled nor completed again.
    EXPECT_THAT(service.log().calls(),
                ElementsAreArray(Joined(kSetUpCalls, {"Sleep(2500)", "job1.GetState", "Sleep(2500)",
                                                      "job1.GetState", "job1.Release"})));
    // Each round registers a callback of its own, so the job lets go of this one before the next
    // run.
    job.DropNotifyInterface();
  }
}

// A state that cannot be read says nothing about the job, which may still be making progress, so
// the run ends with the service's code and does not cancel it.
TEST_F(DownloadPathTest, UnreadableStateEndsTheDownloadAndLeavesTheJob) {
  job.get_state.Queue({S_OK, kConnecting}).Queue({RPC_E_DISCONNECTED});
  RunOutcome outcome = Run();
  EXPECT_EQ(outcome.failure, RunFailure::kReadJobState);
  EXPECT_EQ(outcome.result, RPC_E_DISCONNECTED);
  EXPECT_EQ(standard_output, std::string(kSetUpLines) + "State: Connecting\n");
  EXPECT_EQ(job.cancel.calls(), 0);
}

TEST_F(DownloadPathTest, FailedCompleteIsAFailure) {
  States({kTransferred});
  job.complete.Always(BG_E_INVALID_STATE);
  RunOutcome outcome = Run();
  EXPECT_EQ(outcome.failure, RunFailure::kCompleteJob);
  EXPECT_EQ(outcome.result, BG_E_INVALID_STATE);
  // The line is printed before Complete is called, so it appears even though the call fails.
  EXPECT_EQ(standard_output, std::string(kSetUpLines) + "Completing job\n");
}

TEST_F(DownloadPathTest, FailedCreateJobEndsAfterTheCreationLine) {
  manager.create_job.Always({BG_E_TOO_MANY_JOBS_PER_USER});
  RunOutcome outcome = Run();
  EXPECT_EQ(outcome.failure, RunFailure::kCreateJob);
  EXPECT_EQ(outcome.result, BG_E_TOO_MANY_JOBS_PER_USER);
  EXPECT_EQ(standard_output, "Creating Job with display name \"BITS Sample Job\"\n");
  // No job exists, so there is nothing to cancel or release.
  EXPECT_THAT(service.log().calls(), ElementsAre("manager.CreateJob(BITS Sample Job, 0)"));
}

// The job already exists when its file is refused. Cancelling it keeps an empty job from staying
// in the queue, and the outcome carries AddFile's code.
TEST_F(DownloadPathTest, RefusedFileCancelsTheJob) {
  job.add_file.Always(E_INVALIDARG);
  RunOutcome outcome = Run("gopher://127.0.0.1/file");
  EXPECT_EQ(outcome.failure, RunFailure::kAddFile);
  EXPECT_EQ(outcome.result, E_INVALIDARG);
  EXPECT_EQ(standard_output,
            "Creating Job with display name \"BITS Sample Job\"\nAdding file to download\n");
  EXPECT_THAT(service.log().calls(), ElementsAre("manager.CreateJob(BITS Sample Job, 0)",
                                                 "job1.AddFile(gopher://127.0.0.1/file, /tmp/file)",
                                                 "job1.Cancel", "job1.Release"));
}

// An argument that is not text would reach the service with U+FFFD in place of its bytes, a
// name other than the one given: it is refused before AddFile, and the job cancelled.
struct UntranslatableCase {
  const char* claim;
  // Both arguments are raw bytes as a command line gives them, not necessarily valid UTF-8.
  const char* url;
  const char* local;
  // Tells which of the two arguments was refused; the result code is the same for both.
  RunFailure failure;
};

void PrintTo(const UntranslatableCase& untranslatable, std::ostream* out) {
  *out << untranslatable.claim;
}

class UntranslatableArgumentTest : public DownloadPathTest,
                                   public ::testing::WithParamInterface<UntranslatableCase> {};

TEST_P(UntranslatableArgumentTest, IsRefusedBeforeAddFileAndTheJobCancelled) {
  RunOutcome outcome = Run(GetParam().url, GetParam().local);
  EXPECT_EQ(outcome.failure, GetParam().failure);
  EXPECT_EQ(outcome.result, HRESULT_FROM_WIN32(ERROR_NO_UNICODE_TRANSLATION));
  EXPECT_EQ(standard_output,
            "Creating Job with display name \"BITS Sample Job\"\nAdding file to download\n");
  // AddFile is missing from this list: the text is checked on the tool's side, after the job was
  // created, which is why the job has to be cancelled.
  EXPECT_THAT(service.log().calls(),
              ElementsAre("manager.CreateJob(BITS Sample Job, 0)", "job1.Cancel", "job1.Release"));
}

// A lone E9 byte opens a UTF-8 sequence that never continues, C0 AF is an overlong form and ED A0
// 80 encodes a surrogate; none is valid UTF-8. With both arguments invalid, the URL is the one
// reported.
INSTANTIATE_TEST_SUITE_P(
    DownloadPath, UntranslatableArgumentTest,
    ::testing::Values(UntranslatableCase{"Url", "http://127.0.0.1/caf\xE9", "/tmp/file",
                                         RunFailure::kUrlNotText},
                      UntranslatableCase{"LocalName", "http://127.0.0.1/file", "/tmp/caf\xE9.bin",
                                         RunFailure::kLocalNameNotText},
                      UntranslatableCase{"BothUrlFirst", "http://127.0.0.1/\xC0\xAF",
                                         "/tmp/\xED\xA0\x80", RunFailure::kUrlNotText}),
    [](const ::testing::TestParamInfo<UntranslatableCase>& param_info) {
      return param_info.param.claim;
    });

// Unlike a refused file, a refused callback does not cancel the job, which has its file by then.
// The run stops there: the list below has neither SetNotifyFlags nor Resume, only the release of
// the job.
TEST_F(DownloadPathTest, RefusedCallbackIsDestroyedAndTheJobLeftInTheQueue) {
  job.set_notify_interface.Always(E_ACCESSDENIED);
  RunOutcome outcome = Run();
  EXPECT_EQ(outcome.failure, RunFailure::kRegisterCallback);
  EXPECT_EQ(outcome.result, E_ACCESSDENIED);
  EXPECT_EQ(standard_output,
            "Creating Job with display name \"BITS Sample Job\"\nAdding file to download\n"
            "Setting notify interface\n");
  EXPECT_THAT(service.log().calls(),
              ElementsAre("manager.CreateJob(BITS Sample Job, 0)",
                          "job1.AddFile(http://127.0.0.1/file, /tmp/file)", "job1.SetPriority(0)",
                          "job1.SetNotifyInterface(object)", "job1.Release"));
  EXPECT_EQ(module.GetLockCount(), 0);  // the callback object is gone
}

TEST_F(DownloadPathTest, ArgumentsReachAddFileWhole) {
  // Past the conversion's inline buffer, and not ASCII.
  const std::string long_name = "/tmp/" + std::string(200, 'a') + "-\xC3\xA9t\xC3\xA9.bin";
  // The URL comes to 170 UTF-16 units and the name above to 213, with characters of two and three
  // UTF-8 bytes. The log holds them as UTF-8 again, so a lost or cut character would show.
  const std::string url = "http://127.0.0.1/\xE6\x97\xA5\xE6\x9C\xAC/" + std::string(150, 'b');
  job.add_file.Always(E_INVALIDARG);  // stops the run there
  Run(url.c_str(), long_name.c_str());
  // Looks for this one call only; the calls around it are checked by the tests above.
  EXPECT_THAT(service.log().calls(),
              ::testing::Contains("job1.AddFile(" + url + ", " + long_name + ")"));
}

// The whole program: a failure of the download path reaches standard error with the
// service's own text for its code, and the exit status says so.
TEST(DownloadPathRun, RefusedFileIsReportedWithTheServicesTextAndStatusOne) {
  fakes::ScriptedService service;
  fakes::ScriptedManager& manager = service.manager();
  fakes::ScriptedJob& job = service.AddJob("job1");
  manager.create_job.Always({S_OK, &job, kJobId});
  job.add_file.Always(E_INVALIDARG);
  job.cancel.Always(S_OK);
  // The text the manager gives when it is asked to describe this code; it ends up in the message
  // on standard error.
  manager.error_descriptions[E_INVALIDARG] = {S_OK, u"The URL or the local name is not valid."};
  // QuilloryMain creates its manager from the registered class, so the scripted one has to be
  // registered before the call and stay so until it returns.
  fakes::ManagerClassRegistration registration(manager);
  // Writable arrays, because argv is an array of plain char pointers, which cannot point at string
  // literals.
  char program[] = "Quillory";
  char url[] = "gopher://127.0.0.1/file";
  char local[] = "/tmp/file";
  char* argv[] = {program, url, local, nullptr};

  fakes::CapturedOutput captured;
  // The count leaves out the null pointer that ends argv.
  const int status = QuilloryMain(3, argv);
  captured.Finish();

  EXPECT_EQ(status, 1);
  EXPECT_EQ(captured.standard_output(),
            "Initializing BITS Manager\nEnumerating BITS jobs\n"
            "Creating Job with display name \"BITS Sample Job\"\nAdding file to download\n");
  // E_INVALIDARG appears as eight hexadecimal digits without a 0x prefix, followed by the
  // service's text.
  EXPECT_EQ(captured.standard_error(),
            "Failed to add the file to the download job. Error:80070057 - The URL or the local "
            "name is not valid.\n");
  EXPECT_EQ(job.cancel.calls(), 1);
  // There is no DownloadPathTest fixture here to check the end, so the test itself looks for
  // broken rules and references still held.
  EXPECT_THAT(service.log().violations(), IsEmpty());
  EXPECT_THAT(service.log().HeldReferences(), IsEmpty());
}

}  // namespace
