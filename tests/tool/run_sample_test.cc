/*
 * Drives RunSample and QuilloryMain against a scripted transfer service and checks results,
 * printed text and, above all, the order of the calls that the service logs. ScenarioTest holds
 * the service and the check for leaks at the end of each test. RunSampleTest starts COM itself and
 * replaces both paths with recorders, so it sees which path was chosen and what it received.
 * QuilloryMainTest leaves starting COM to the program and looks at the exit status and both output
 * streams. Scripted results must be set before the run they are meant for.
 */
#include "tool/run_sample.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/com/runtime.h"
#include "platform/com/runtime_test_helper.h"
#include "platform/com/task_memory_test_helper.h"
#include "tests/fakes/captured_output.h"
#include "tests/fakes/manager_class_registration.h"
#include "tests/fakes/scripted_service.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Laid out like main's argv, closing null included. The recording download path compares the
// pointer itself, so RunSample must hand on this very array and not a copy.
const char* const kArguments[] = {"Quillory", "http://127.0.0.1/file", "/tmp/file", nullptr};

// Checks what every run must leave behind: each reference released exactly once, no use
// without a reference, every task-allocator block freed.
class ScenarioTest : public ::testing::Test {
 protected:
  // GoogleTest calls this before the fixture is destroyed, so in RunSampleTest the check runs
  // while COM is still started.
  void TearDown() override { fakes::ExpectCleanEnd(service, blocks_before_); }

  // Must stay the first member: manager and queue below are references obtained through it, and
  // members are initialized in the order of their declaration.
  fakes::ScriptedService service;
  fakes::ScriptedManager& manager = service.manager();
  fakes::ScriptedJobEnumerator& queue = manager.jobs;

 private:
  // A baseline instead of an assumed zero, so blocks that were already live do not count against
  // this test. It is taken before the members of a derived fixture are built.
  std::size_t blocks_before_ = CoTaskMemLiveBlocks();
};

// RunSample's frame, with paths that record what they were handed.
class RunSampleTest : public ScenarioTest {
 protected:
  // Expecting S_OK, not S_FALSE, also shows that no earlier test left COM started on this thread.
  RunSampleTest() { EXPECT_EQ(CoInitialize(nullptr), S_OK); }
  ~RunSampleTest() override { CoUninitialize(); }

  // Runs RunSample once with both paths replaced by recorders. They write to the service's own
  // log, so a test's call list shows where the path ran among the service's calls: "jobs.Release"
  // ahead of "download path" means the enumerator was given up first. Standard error must be empty
  // even when the outcome is a failure, because RunSample returns it and leaves the reporting to
  // its caller.
  RunOutcome Run() {
    RunPaths paths{[this](const BITS::CManager& given, const char* const argv[]) {
                     service.log().Add("download path");
                     EXPECT_EQ(given.get(), manager.pointer());
                     EXPECT_EQ(argv, kArguments);
                     return download_outcome;
                   },
                   [this](const BITS::CManager& given, const BITS::CJobList& jobs) {
                     service.log().Add("listing path");
                     EXPECT_EQ(given.get(), manager.pointer());
                     // Raw pointers, kept without a reference. The tests only compare them after
                     // the run, when the list has already released its jobs; null stands for an
                     // entry that was not filled.
                     for (const BITS::CJob& job : jobs) listed.push_back(job.get());
                   }};
    fakes::CapturedOutput captured;
    RunOutcome outcome = RunSample(kArguments, paths);
    captured.Finish();
    standard_output = captured.standard_output();
    EXPECT_EQ(captured.standard_error(), "");
    return outcome;
  }

  // Built before the constructor's body runs and destroyed after the destructor's body, so this
  // object is there before CoInitialize and outlives CoUninitialize.
  fakes::ManagerClassRegistration registration{manager};
  // What the recording download path returns. Change it before Run to make the path fail.
  RunOutcome download_outcome = RunOutcome::Succeeded();
  std::vector<IBackgroundCopyJob*> listed;
  std::string standard_output;
};

// A count of zero settles the choice: no Next is logged, and the enumerator is released before the
// path starts.
TEST_F(RunSampleTest, EmptyQueueTakesTheDownloadPath) {
  RunOutcome outcome = Run();
  EXPECT_FALSE(outcome.failed());
  EXPECT_EQ(standard_output, "Initializing BITS Manager\nEnumerating BITS jobs\n");
  EXPECT_THAT(service.log().calls(),
              ElementsAre("manager.CreateInstance(IBackgroundCopyManager)", "manager.EnumJobs(0)",
                          "jobs.GetCount", "jobs.Release", "download path", "manager.Release"));
}

TEST_F(RunSampleTest, FailedEnumJobsTakesTheDownloadPath) {
  // A refused EnumJobs is treated like an empty queue. No enumerator was handed out, so no "jobs"
  // call may appear in the log.
  manager.enum_jobs.Always({E_ACCESSDENIED});
  Run();
  EXPECT_EQ(standard_output, "Initializing BITS Manager\nEnumerating BITS jobs\n");
  EXPECT_THAT(service.log().calls(),
              ElementsAre("manager.CreateInstance(IBackgroundCopyManager)", "manager.EnumJobs(0)",
                          "download path", "manager.Release"));
}

TEST_F(RunSampleTest, EnumeratorHandedOutByAFailedEnumJobsIsReleased) {
  // A failure code together with a non-null enumerator: its reference must still be released, but
  // it is not asked for a count.
  manager.enum_jobs.Always({E_FAIL, &queue});
  Run();
  EXPECT_THAT(service.log().calls(),
              ElementsAre("manager.CreateInstance(IBackgroundCopyManager)", "manager.EnumJobs(0)",
                          "jobs.Release", "download path", "manager.Release"));
}

TEST_F(RunSampleTest, EnumJobsThatSucceedsWithoutAnEnumeratorTakesTheDownloadPath) {
  // Success with a null enumerator. The result code alone does not decide; the pointer has to be
  // checked before GetCount is called on it.
  manager.enum_jobs.Always({S_OK});
  RunOutcome outcome = Run();
  EXPECT_FALSE(outcome.failed());
  EXPECT_EQ(standard_output, "Initializing BITS Manager\nEnumerating BITS jobs\n");
  EXPECT_THAT(service.log().calls(),
              ElementsAre("manager.CreateInstance(IBackgroundCopyManager)", "manager.EnumJobs(0)",
                          "download path", "manager.Release"));
}

TEST_F(RunSampleTest, FailedGetCountTakesTheDownloadPath) {
  fakes::ScriptedJob& job = service.AddJob("job1");
  queue.items = {&job};
  // A job is waiting, but without a count the list has no length. No Next is logged, and the
  // download path runs although the queue is not empty.
  queue.get_count.Always({E_FAIL});
  Run();
  EXPECT_THAT(service.log().calls(),
              ElementsAre("manager.CreateInstance(IBackgroundCopyManager)", "manager.EnumJobs(0)",
                          "jobs.GetCount", "jobs.Release", "download path", "manager.Release"));
}

TEST_F(RunSampleTest, ListLengthIsTheReportedCountAndOnlyFilledEntriesAreReleased) {
  fakes::ScriptedJob& job1 = service.AddJob("job1");
  fakes::ScriptedJob& job2 = service.AddJob("job2");
  queue.items = {&job1, &job2};
  // Three jobs reported, two available. The list gets three entries; the first two Next calls fill
  // entries 0 and 1, and the third leaves entry 2 null. The jobs are released after the listing
  // path has used them, and the null entry causes no release.
  queue.get_count.Always({S_OK, 3});
  RunOutcome outcome = Run();
  EXPECT_FALSE(outcome.failed());
  EXPECT_THAT(listed, ElementsAre(job1.pointer(), job2.pointer(), nullptr));
  EXPECT_EQ(standard_output, "Initializing BITS Manager\nEnumerating BITS jobs\n");
  EXPECT_THAT(service.log().calls(),
              ElementsAre("manager.CreateInstance(IBackgroundCopyManager)", "manager.EnumJobs(0)",
                          "jobs.GetCount", "jobs.Next(1, nullptr)", "jobs.Next(1, nullptr)",
                          "jobs.Next(1, nullptr)", "jobs.Release", "listing path", "job1.Release",
                          "job2.Release", "manager.Release"));
}

TEST_F(RunSampleTest, FailedNextEndsTheWalkAndLeavesTheRestEmpty) {
  fakes::ScriptedJob& job1 = service.AddJob("job1");
  fakes::ScriptedJob& job2 = service.AddJob("job2");
  fakes::ScriptedJob& job3 = service.AddJob("job3");
  queue.items = {&job1, &job2, &job3};
  // The second of three Next calls fails, so the log shows two calls for a count of 3. Entries 1
  // and 2 stay null, and as job2 and job3 were never handed out, only job1 is released.
  queue.next_result.Queue(S_OK).Queue(E_FAIL);
  Run();
  EXPECT_THAT(listed, ElementsAre(job1.pointer(), nullptr, nullptr));
  EXPECT_THAT(service.log().calls(),
              ElementsAre("manager.CreateInstance(IBackgroundCopyManager)", "manager.EnumJobs(0)",
                          "jobs.GetCount", "jobs.Next(1, nullptr)", "jobs.Next(1, nullptr)",
                          "jobs.Release", "listing path", "job1.Release", "manager.Release"));
}

TEST_F(RunSampleTest, ListWhoseEntriesAllStayedEmptyStillTakesTheListing) {
  // The length of the list, here 2, picks the path, not the number of filled entries. Only the
  // listing recorder writes to listed, so two nulls in it prove which path ran.
  queue.get_count.Always({S_OK, 2});
  Run();
  EXPECT_THAT(listed, ElementsAre(nullptr, nullptr));
}

TEST_F(RunSampleTest, ManagerThatCannotBeCreatedEndsTheRunAsAFailure) {
  manager.create_instance.Always(E_ACCESSDENIED);
  RunOutcome outcome = Run();
  EXPECT_EQ(outcome.failure, RunFailure::kConnectToService);
  EXPECT_EQ(outcome.result, E_ACCESSDENIED);
  EXPECT_EQ(outcome.service_text, u"");
  EXPECT_EQ(standard_output, "Initializing BITS Manager\n");
  // Nothing follows the failed creation: neither path runs, no manager reference exists to
  // release, and there is no manager to ask for a description, which is why service_text is empty.
  EXPECT_THAT(service.log().calls(), ElementsAre("manager.CreateInstance(IBackgroundCopyManager)"));
}

TEST_F(RunSampleTest, PathFailureCarriesTheServiceTextForItsCode) {
  // The failure starts in the path, whose kind and code must come through unchanged. RunSample
  // then adds the text, so GetErrorDescription is logged after the path and before the manager's
  // release.
  download_outcome = RunOutcome::Failed(RunFailure::kListJobs, BG_E_TOO_MANY_JOBS_PER_USER);
  manager.error_descriptions[BG_E_TOO_MANY_JOBS_PER_USER] = {S_OK, u"Too many jobs."};
  RunOutcome outcome = Run();
  EXPECT_EQ(outcome.failure, RunFailure::kListJobs);
  EXPECT_EQ(outcome.result, BG_E_TOO_MANY_JOBS_PER_USER);
  EXPECT_EQ(outcome.service_text, u"Too many jobs.");
  EXPECT_THAT(service.log().calls(),
              ElementsAre("manager.CreateInstance(IBackgroundCopyManager)", "manager.EnumJobs(0)",
                          "jobs.GetCount", "jobs.Release", "download path",
                          "manager.GetErrorDescription(0x80200049, 0x400)", "manager.Release"));
}

// The whole program, through its main.
class QuilloryMainTest : public ScenarioTest {
 protected:
  // Builds a writable, null-terminated argv as main receives it. The count comes from arguments,
  // so it leaves out the closing null. The const_cast only fits the signature: the strings are
  // literals and must not be written to.
  int Main(std::vector<const char*> arguments) {
    std::vector<char*> argv;
    for (const char* argument : arguments) argv.push_back(const_cast<char*>(argument));
    argv.push_back(nullptr);
    fakes::CapturedOutput captured;
    int status = QuilloryMain(static_cast<int>(arguments.size()), argv.data());
    captured.Finish();
    standard_output = captured.standard_output();
    standard_error = captured.standard_error();
    return status;
  }

  std::string standard_output;
  std::string standard_error;
};

TEST_F(QuilloryMainTest, WrongArgumentCountPrintsUsageWithoutStartingCom) {
  const std::vector<std::vector<const char*>> argument_lists = {
      {"Quillory"},
      {"Quillory", "http://127.0.0.1/file"},
      {"Quillory", "http://127.0.0.1/file", "/tmp/file", "extra"},
  };
  for (const auto& arguments : argument_lists) {
    // The size names the failing list: 1, 2 or 4, where the program accepts 3 with its own name
    // included.
    SCOPED_TRACE(arguments.size());
    // Still pending afterwards only if main never called CoInitialize.
    ForceNextCoInitializeResult(E_ABORT);
    EXPECT_EQ(Main(arguments), 1);
    EXPECT_EQ(standard_error, "Quillory URLToDownload LocalFileToDownloadInto\n");
    EXPECT_EQ(standard_output, "");
    // Uses up the forced result, so it cannot leak into the next round or test. A failed
    // CoInitialize needs no CoUninitialize.
    EXPECT_EQ(CoInitialize(nullptr), E_ABORT);
  }
}

TEST_F(QuilloryMainTest, FailedComStartIsReportedWithItsCode) {
  // The run must stop before it prints "Initializing BITS Manager", and the forced code must show
  // up in the report as eight hex digits.
  ForceNextCoInitializeResult(MakeHresult(0x80004005u));
  EXPECT_EQ(Main({"Quillory", "http://127.0.0.1/file", "/tmp/file"}), 1);
  EXPECT_EQ(standard_error, "Failed to initialize COM. Error:80004005\n");
  EXPECT_EQ(standard_output, "");
  EXPECT_THAT(service.log().calls(), IsEmpty());
}

TEST_F(QuilloryMainTest, ComAlreadyStartedRunsOnAndIsBalanced) {
  fakes::ManagerClassRegistration registration(manager);
  manager.create_instance.Always(E_ACCESSDENIED);
  // S_FALSE is a success code meaning that COM was already started on this thread, so the run must
  // go on and still call CoUninitialize once. The refused manager ends the run soon after, before
  // a path is chosen.
  ForceNextCoInitializeResult(S_FALSE);
  EXPECT_EQ(Main({"Quillory", "http://127.0.0.1/file", "/tmp/file"}), 1);
  EXPECT_EQ(standard_output, "Initializing BITS Manager\n");
  EXPECT_EQ(standard_error, "Failed to connect to the transfer service. Error:80070005\n");
  EXPECT_THAT(service.log().calls(), ElementsAre("manager.CreateInstance(IBackgroundCopyManager)"));
  // main gave back what it took: this thread starts COM afresh.
  EXPECT_EQ(CoInitialize(nullptr), S_OK);
  // Pairs the CoInitialize of the check above, so the next test finds COM stopped.
  CoUninitialize();
}

TEST_F(QuilloryMainTest, MissingServiceIsReportedAsAFailure) {
  // No ManagerClassRegistration is made in this test, so creating the manager fails with
  // REGDB_E_CLASSNOTREG, printed as 80040154.
  EXPECT_EQ(Main({"Quillory", "http://127.0.0.1/file", "/tmp/file"}), 1);
  EXPECT_EQ(standard_output, "Initializing BITS Manager\n");
  EXPECT_EQ(standard_error, "Failed to connect to the transfer service. Error:80040154\n");
}

}  // namespace
