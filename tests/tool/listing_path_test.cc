/*
 * Runs the job listing against a scripted BITS service and checks both the text it prints and the
 * exact sequence of COM calls it makes. Printed lines are copied into the same log as the calls,
 * so one comparison pins where each line falls among them. A test scripts jobs and files, runs
 * List, then compares the log with the sequence CallsOf builds from Turn values. Callbacks on
 * chosen calls copy the output across, and the first call of a job's turn also checks that earlier
 * turns left no reference or task-allocator block behind.
 */
#include "tool/listing_path.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bits/handles.h"
#include "platform/com/task_memory_test_helper.h"
#include "tests/fakes/captured_output.h"
#include "tests/fakes/scripted_service.h"

namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Holds no newline, because it serves both as a log entry, where lines are split at the newline,
// and in the expected output, where the tests append it.
const std::string kCancelLine = "Cancelling Job as its Display name is \"BITS Sample Job\"";

// What one job's turn is expected to do and write.
struct Turn {
  std::string job;
  std::string description;
  std::string display_name;
  std::vector<std::string> files;  // the files walked, all filled
  bool cancelled = false;
  std::vector<std::string> lines_before;  // written since the previous turn's last line
};

// The calls of one turn, with the lines written among them as "out: <line>" entries. A line
// shows up after the first call made once it was written: the first call of the turn, of each
// file, of the step after each line, and Cancel.
std::vector<std::string> CallsOf(const Turn& turn) {
  const std::string& job = turn.job;
  // The call is logged before its callback copies the output, so the heading comes after it
  // although it was printed earlier.
  std::vector<std::string> calls = {job + ".QueryInterface(IBackgroundCopyJob2)"};
  for (const std::string& line : turn.lines_before) calls.push_back("out: " + line);
  for (const char* call :
       {".GetNotifyCmdLine", ".QueryInterface(IBackgroundCopyJob3)",
        ".QueryInterface(IBackgroundCopyJob4)", ".QueryInterface(IBackgroundCopyJob5)"}) {
    calls.push_back(job + call);
  }
  calls.push_back("manager.GetErrorDescription(0x0, 0x400)");
  for (const char* call :
       {".QueryInterface(IBackgroundCopyJobHttpOptions)", ".GetClientCertificate",
        ".GetCustomHeaders", ".QueryInterface(IBitsTokenOptions)", ".GetHelperTokenSid",
        ".GetDescription", ".GetDisplayName"}) {
    calls.push_back(job + call);
  }
  // Printed before GetDisplayName but logged after it, since GetDescription has no callback that
  // copies output and GetDisplayName does. The display name line follows GetId for the same
  // reason.
  calls.push_back("out: Description: " + turn.description);
  calls.push_back(job + ".GetId");
  calls.push_back("out: Display Name: " + turn.display_name);
  calls.push_back(job + ".EnumFiles");
  calls.push_back(job + ".files.GetCount");
  // One Next for each entry that GetCount reported, with no further call to find the end: two
  // files give two Next entries.
  for (std::size_t i = 0; i < turn.files.size(); ++i)
    calls.push_back(job + ".files.Next(1, nullptr)");
  calls.push_back(job + ".files.Release");
  calls.push_back(job + ".GetOwner");
  calls.push_back(job + ".GetProxySettings");
  for (const std::string& file : turn.files) {
    for (const char* call :
         {".QueryInterface(IBackgroundCopyFile2)", ".GetFileRanges",
          ".QueryInterface(IBackgroundCopyFile3)", ".QueryInterface(IBackgroundCopyFile4)",
          ".QueryInterface(IBackgroundCopyFile5)", ".QueryInterface(IBackgroundCopyFile6)",
          ".GetFilledFileRanges", ".GetRemoteName", ".GetLocalName"}) {
      calls.push_back(file + call);
    }
    // File6 to File2, before the next file is asked for anything.
    for (int i = 0; i < 5; ++i) calls.push_back(file + ".Release");
  }
  // The line follows Cancel in the log because Cancel's callback copies it, which shows it was
  // printed before the call. Printed afterwards, it would turn up only at the next job's first
  // call or at the end of List.
  if (turn.cancelled) {
    calls.push_back(job + ".Cancel");
    calls.push_back("out: " + kCancelLine);
  }
  // The references that Next handed out are kept past the cancel and go before the job's own
  // interfaces.
  for (const std::string& file : turn.files) calls.push_back(file + ".Release");
  // The token options, the HTTP options, Job5 to Job3 and Job2.
  for (int i = 0; i < 6; ++i) calls.push_back(job + ".Release");
  return calls;
}

std::vector<std::string> CallsOf(const std::vector<Turn>& turns) {
  std::vector<std::string> calls;
  for (const Turn& turn : turns) {
    std::vector<std::string> more = CallsOf(turn);
    calls.insert(calls.end(), more.begin(), more.end());
  }
  return calls;
}

class ListingPathTest : public ::testing::Test {
 protected:
  ListingPathTest() {
    service.manager().HandOut(manager_handle.Receive());
    service.manager().error_descriptions[S_OK] = {S_OK, u"The operation succeeded."};
  }

  void TearDown() override {
    // The handle is a member and would outlive the check, so its reference must go first or
    // HeldReferences would report it.
    manager_handle.Reset();
    EXPECT_THAT(service.log().violations(), IsEmpty());
    EXPECT_THAT(service.log().HeldReferences(), IsEmpty());
  }

  // A job in the queue, answering as one that the download path left behind.
  fakes::ScriptedJob& AddJob(const std::string& name, std::optional<std::u16string> display_name) {
    fakes::ScriptedJob& job = service.AddJob(name);
    job.InterfaceAnswer(IID_IBackgroundCopyJob2).Always(S_OK, [this] { TurnBegins(); });
    job.get_notify_cmd_line.Always({S_OK, u"", u""});
    job.get_client_certificate.Always({S_FALSE});
    job.get_custom_headers.Always({S_OK});
    job.get_helper_token_sid.Always({S_OK, u""});
    job.get_description.Always({S_OK, u""});
    // Without a name the call fails with E_FAIL. Its callback logs the description line, and the
    // one on GetId logs the display name line; moving either shifts the entries that CallsOf
    // expects.
    job.get_display_name.Always({display_name ? S_OK : E_FAIL, display_name},
                                [this] { MarkOutput(); });
    job.get_id.Always({S_OK, GUID{0x1, 0x2, 0x3, {4, 5, 6, 7, 8, 9, 10, 11}}},
                      [this] { MarkOutput(); });
    job.get_owner.Always({S_OK, u"S-1-5-21-1000"});
    job.get_proxy_settings.Always({S_OK, BG_JOB_PROXY_USAGE_PRECONFIG});
    job.cancel.Always(S_OK, [this] { MarkOutput(); });
    service.manager().jobs.items.push_back(&job);
    jobs_.push_back(&job);
    return job;
  }

  fakes::ScriptedFile& AddFile(fakes::ScriptedJob& job, const std::string& name) {
    fakes::ScriptedFile& file = service.AddFile(name);
    file.InterfaceAnswer(IID_IBackgroundCopyFile2).Always(S_OK, [this] { MarkOutput(); });
    file.get_file_ranges.Always({S_OK, 1, std::vector<BG_FILE_RANGE>{{0, ~UINT64{0}}}});
    file.get_filled_file_ranges.Always({S_OK, 0});
    file.get_remote_name.Always({S_OK, u"http://127.0.0.1/file"});
    file.get_local_name.Always({S_OK, u"/tmp/file"});
    job.files.items.push_back(&file);
    files_.push_back(&file);
    return file;
  }

  // Runs the listing over the queue's jobs, in a job list filled as the run fills it. After it
  // `calls` holds the listing's calls and lines, `output` what it wrote.
  void List() {
    // Lives until List returns, after calls has been copied, so the list's own Release calls stay
    // out of the comparison.
    BITS::CJobList jobs;
    {
      // The inner scope drops the enumerator before ClearCalls, which keeps its calls out of the
      // listing's log.
      BITS::CHandle<IEnumBackgroundCopyJobs> enumerator;
      service.manager().jobs.HandOut(enumerator.Receive());
      // A failed ASSERT leaves only List, not the test, which then goes on with empty calls and
      // output.
      ASSERT_EQ(jobs.FillFrom(enumerator.get()), S_OK);
    }
    service.log().ClearCalls();
    // Taken after the list is filled, so blocks the list may hold belong to the baseline and do
    // not count as a leak.
    blocks_before_ = CoTaskMemLiveBlocks();
    captured_.emplace();
    RunListingPath(manager_handle, jobs);
    MarkOutput();
    TurnBegins();  // checks that the last turn, too, released what it gathered
    captured_->Finish();
    output = captured_->standard_output();
    captured_.reset();
    calls = service.log().calls();
  }

  fakes::ScriptedService service;
  BITS::CManager manager_handle;
  std::vector<std::string> calls;
  std::string output;

  // Enters the lines written since the last mark into the log.
  void MarkOutput() {
    if (!captured_) return;
    std::string so_far = captured_->StandardOutputSoFar();
    std::size_t end;
    // Only whole lines are logged; an unfinished one waits for its newline. After "Enumerating
    // Jobs" the newline is at offset 16, so marked_ becomes 17; an empty description line of 13
    // characters then ends at 30 and moves it to 31.
    while ((end = so_far.find('\n', marked_)) != std::string::npos) {
      service.log().Add("out: " + so_far.substr(marked_, end - marked_));
      marked_ = end + 1;
    }
  }

 private:
  // The start of a turn: every earlier turn has released all it gathered, so only the job
  // list's own references remain and no task-allocator block is alive.
  void TurnBegins() {
    MarkOutput();
    if (!captured_) return;
    // Covers the job whose turn is starting as well, so this callback must run before
    // QueryInterface counts the new reference.
    for (const fakes::ScriptedJob* job : jobs_) EXPECT_EQ(job->references(), 1u) << job->name();
    for (const fakes::ScriptedFile* file : files_)
      EXPECT_EQ(file->references(), 0u) << file->name();
    EXPECT_EQ(CoTaskMemLiveBlocks(), blocks_before_);
  }

  std::vector<fakes::ScriptedJob*> jobs_;
  std::vector<fakes::ScriptedFile*> files_;
  std::optional<fakes::CapturedOutput> captured_;
  // Offset just past the last logged newline. It starts at 0 in each test's fresh fixture and List
  // does not set it back, so it suits one List per test.
  std::size_t marked_ = 0;
  std::size_t blocks_before_ = 0;
};

TEST_F(ListingPathTest, SampleJobIsListedThenCancelledAfterItsFiles) {
  fakes::ScriptedJob& job = AddJob("job1", u"BITS Sample Job");
  AddFile(job, "file1");
  AddFile(job, "file2");
  List();
  EXPECT_EQ(output,
            "Enumerating Jobs\n"
            "Description: \n"
            "Display Name: BITS Sample Job\n" +
                kCancelLine + "\n");
  EXPECT_THAT(calls,
              ElementsAreArray(CallsOf(Turn{
                  "job1", "", "BITS Sample Job", {"file1", "file2"}, true, {"Enumerating Jobs"}})));
  EXPECT_EQ(job.cancel.calls(), 1);
}

// The jobs around job2 carry the sample name and it does not, so only they are cancelled. The
// failing cancel is scripted with MarkOutput again; without that callback the first cancel line
// would be logged only at job2's first call.
TEST_F(ListingPathTest, SampleJobsAreEachCancelledInTheirOwnTurn) {
  fakes::ScriptedJob& first = AddJob("job1", u"BITS Sample Job");
  AddFile(first, "file1");
  AddFile(first, "file2");
  fakes::ScriptedJob& other = AddJob("job2", u"Nightly backup");
  other.get_description.Always({S_OK, u"copies the archive"});
  AddFile(other, "file3");
  fakes::ScriptedJob& second = AddJob("job3", u"BITS Sample Job");
  AddFile(second, "file4");
  // A cancel that fails writes nothing more; the listing goes on.
  first.cancel.Always(BG_E_INVALID_STATE, [this] { MarkOutput(); });
  List();
  EXPECT_EQ(output,
            "Enumerating Jobs\n"
            "Description: \n"
            "Display Name: BITS Sample Job\n" +
                kCancelLine +
                "\n"
                "Description: copies the archive\n"
                "Display Name: Nightly backup\n"
                "Description: \n"
                "Display Name: BITS Sample Job\n" +
                kCancelLine + "\n");
  EXPECT_THAT(
      calls,
      ElementsAreArray(CallsOf(
          {Turn{"job1", "", "BITS Sample Job", {"file1", "file2"}, true, {"Enumerating Jobs"}},
           Turn{"job2", "copies the archive", "Nightly backup", {"file3"}, false, {}},
           Turn{"job3", "", "BITS Sample Job", {"file4"}, true, {}}})));
  EXPECT_EQ(first.cancel.calls(), 1);
  EXPECT_EQ(other.cancel.calls(), 0);
  EXPECT_EQ(second.cancel.calls(), 1);
}

struct NameCase {
  const char* name;
  std::optional<std::u16string> display_name;  // none: GetDisplayName fails
  std::string display_line;
  bool cancelled;
};

// GoogleTest finds this by argument-dependent lookup and shows the case's name in failure
// messages.
void PrintTo(const NameCase& name, std::ostream* out) { *out << name.name; }

class ListingPathNameTest : public ListingPathTest,
                            public ::testing::WithParamInterface<NameCase> {};

TEST_P(ListingPathNameTest, CancelsOnlyTheExactSampleName) {
  const NameCase& name = GetParam();
  AddJob("job1", name.display_name);
  List();
  std::string expected_output = "Enumerating Jobs\nDescription: \n" + name.display_line + "\n";
  if (name.cancelled) expected_output += kCancelLine + "\n";
  EXPECT_EQ(output, expected_output);
  // substr(14) cuts the label "Display Name: ", leaving the name. The line of the Empty case is
  // exactly 14 long and gives an empty string; a shorter line would make substr throw.
  EXPECT_THAT(
      calls,
      ElementsAreArray(CallsOf(Turn{
          "job1", "", name.display_line.substr(14), {}, name.cancelled, {"Enumerating Jobs"}})));
}

// One character more and one less catch a match by prefix in either direction, and OtherCase
// catches one that ignores case. An unreadable name prints like an empty one.
INSTANTIATE_TEST_SUITE_P(
    DisplayNames, ListingPathNameTest,
    ::testing::Values(
        NameCase{"Exact", u"BITS Sample Job", "Display Name: BITS Sample Job", true},
        NameCase{"OtherCase", u"BITS sample job", "Display Name: BITS sample job", false},
        NameCase{"OneBlankMore", u"BITS Sample Job ", "Display Name: BITS Sample Job ", false},
        NameCase{"OneLetterLess", u"BITS Sample Jo", "Display Name: BITS Sample Jo", false},
        NameCase{"Empty", u"", "Display Name: ", false},
        NameCase{"Unreadable", std::nullopt, "Display Name: ", false}),
    [](const ::testing::TestParamInfo<NameCase>& param_info) {
      // Becomes the suffix of the test name, so it must be unique and free of blanks and
      // punctuation.
      return std::string(param_info.param.name);
    });

// The error does not end the turn: the label is still printed and the display name follows.
TEST_F(ListingPathTest, FailedDescriptionLeavesItsLineEmpty) {
  fakes::ScriptedJob& job = AddJob("job1", u"Nightly backup");
  job.get_description.Always({E_FAIL});
  List();
  EXPECT_EQ(output, "Enumerating Jobs\nDescription: \nDisplay Name: Nightly backup\n");
}

TEST_F(ListingPathTest, EntriesThatNoFetchFilledAreSkipped) {
  fakes::ScriptedJob& job = AddJob("job1", u"BITS Sample Job");
  AddFile(job, "file1");
  // One more job and one more file reported than handed out.
  service.manager().jobs.get_count.Always({S_OK, 2});
  job.files.get_count.Always({S_OK, 2});
  List();
  std::vector<std::string> expected =
      CallsOf(Turn{"job1", "", "BITS Sample Job", {"file1"}, true, {"Enumerating Jobs"}});
  // The second Next, which hands out nothing, is the only difference from a one-file turn, and it
  // goes just before the enumerator's Release. The empty job entry adds no call at all.
  expected.insert(std::find(expected.begin(), expected.end(), "job1.files.Release"),
                  "job1.files.Next(1, nullptr)");
  EXPECT_THAT(calls, ElementsAreArray(expected));
}

}  // namespace
