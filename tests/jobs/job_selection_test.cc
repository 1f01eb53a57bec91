/*
 * Runs SelectJobs against a scripted service with a queue of three jobs and checks the jobs it
 * returns, the exit status and the error text. A full id goes straight to GetJob, while a prefix
 * or a name is first matched on a walk of the queue and the job found is then fetched by its id.
 * Each test scripts the service's answers before the call, and the fixture checks the service and
 * the count of live memory blocks when the test is over.
 */
#include "jobs/job_selection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/com/task_memory_test_helper.h"
#include "tests/fakes/scripted_service.h"

namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// Only the first eight digits differ between jobs: Id(0x01234567) is written
// {01234567-1067-B31D-00DD-010662DA0001}.
GUID Id(std::uint32_t first) {
  return GUID{first, 0x1067, 0xB31D, {0, 0xDD, 1, 6, 0x62, 0xDA, 0, 1}};
}

// A queue of three jobs: two whose ids start alike and share a name, and one of its own.
class JobSelectionTest : public ::testing::Test {
 protected:
  JobSelectionTest() {
    Queue(first, Id(0xAB12CD34), u"nightly");
    Queue(second, Id(0xAB12FF00), u"nightly");
    Queue(third, Id(0x01234567), u"release");
    manager.HandOut(handle.Receive());
    // Counted last, so that blocks allocated by the set-up itself are not taken for a leak of the
    // test.
    blocks_before_ = CoTaskMemLiveBlocks();
  }
  ~JobSelectionTest() override {
    // The manager's reference has to go before the check, or it would still be held when the
    // service is examined.
    handle.Reset();
    fakes::ExpectCleanEnd(service, blocks_before_);
  }

  void Queue(fakes::ScriptedJob& job, const GUID& id, const char16_t* name) {
    job.get_id.Always({S_OK, id});
    job.get_display_name.Always({S_OK, name});
    manager.jobs.items.push_back(&job);
  }

  // The service comes first because the references below are initialised from it, and because
  // members are destroyed in reverse order, so it outlives `handle`.
  fakes::ScriptedService service;
  fakes::ScriptedManager& manager = service.manager();
  fakes::ScriptedJob& first = service.AddJob("first");
  fakes::ScriptedJob& second = service.AddJob("second");
  fakes::ScriptedJob& third = service.AddJob("third");
  BITS::CManager handle;

 private:
  std::size_t blocks_before_ = 0;
};

TEST_F(JobSelectionTest, AUniquePrefixOfFourOrMoreDigitsNamesItsJob) {
  // The answers are handed out in the order of the calls, whatever id is asked for. That the right
  // id was asked for is therefore shown by the log below and not by the returned job.
  manager.get_job.Queue({S_OK, &third}).Queue({S_OK, &second});

  // "ab12" alone would fit two jobs; "ab12-ff" fits only AB12FF00, with the dash not counted as a
  // digit.
  Selection selection = SelectJobs(handle, {"0123", "ab12-ff"}, std::nullopt);

  ASSERT_EQ(selection.status, kExitSuccess) << selection.error;
  ASSERT_EQ(selection.jobs.size(), 2u);
  EXPECT_EQ(selection.jobs[0]->get(), third.pointer());
  EXPECT_EQ(selection.jobs[1]->get(), second.pointer());
  // One walk of the queue for both prefixes, then each job by its id.
  EXPECT_THAT(service.log().calls(), Contains("manager.EnumJobs(0)").Times(1));
  EXPECT_THAT(service.log().calls(),
              Contains("manager.GetJob({01234567-1067-B31D-00DD-010662DA0001})"));
}

TEST_F(JobSelectionTest, AFullIdIsLookedUpWithoutWalkingTheQueue) {
  manager.get_job.Queue({S_OK, &first});

  Selection selection =
      SelectJobs(handle, {"{AB12CD34-1067-B31D-00DD-010662DA0001}"}, std::nullopt);

  ASSERT_EQ(selection.status, kExitSuccess) << selection.error;
  EXPECT_EQ(selection.jobs.at(0)->get(), first.pointer());
  EXPECT_THAT(service.log().calls(), Not(Contains("manager.EnumJobs(0)")));
}

TEST_F(JobSelectionTest, ANameOfExactlyOneJobSelectsIt) {
  manager.get_job.Queue({S_OK, &third});

  Selection selection = SelectJobs(handle, {}, std::string("release"));

  ASSERT_EQ(selection.status, kExitSuccess) << selection.error;
  EXPECT_EQ(selection.jobs.at(0)->get(), third.pointer());
}

TEST_F(JobSelectionTest, AmbiguousOrUnknownNamesListTheCandidates) {
  // "ab1" has three digits and "nightly" is not hex, so both are usage errors; a word typed as an
  // id is not tried as a name. "ffff" is well formed but fits no job, which is another status, and
  // the error then lists the queue.
  const struct {
    std::vector<std::string> typed;
    std::optional<std::string> name;
    ExitStatus status;
    std::vector<std::string> says;
  } cases[] = {
      {{"ab12"},
       std::nullopt,
       kExitNoSuchJob,
       {"\"ab12\" names 2 jobs", "AB12CD34 \"nightly\"", "AB12FF00 \"nightly\""}},
      {{}, "nightly", kExitNoSuchJob, {"names 2 jobs", "AB12CD34", "AB12FF00", "by its id"}},
      {{"ffff"},
       std::nullopt,
       kExitNoSuchJob,
       {"no job has the id \"ffff\"", "01234567 \"release\""}},
      {{}, "weekly", kExitNoSuchJob, {"no job has the name \"weekly\"", "01234567 \"release\""}},
      {{"ab1"}, std::nullopt, kExitUsage, {"\"ab1\" is not a job id", "4 hex digits"}},
      {{"nightly"}, std::nullopt, kExitUsage, {"\"nightly\" is not a job id"}},
  };
  for (const auto& c : cases) {
    Selection selection = SelectJobs(handle, c.typed, c.name);
    EXPECT_EQ(selection.status, c.status) << selection.error;
    EXPECT_TRUE(selection.jobs.empty());
    for (const std::string& part : c.says) EXPECT_THAT(selection.error, HasSubstr(part));
    // The next case walks the queue from its start again.
    IEnumBackgroundCopyJobs* jobs = nullptr;
    // The Release below gives back the reference obtained here; without it the enumerator would
    // stay held after the test.
    manager.jobs.HandOut(&jobs);
    jobs->Reset();
    jobs->Release();
  }
}

TEST_F(JobSelectionTest, AnIdTheServiceDoesNotKnowIsNoSuchJob) {
  // The typed id has all 32 digits, without braces or dashes, and still counts as a full id, so
  // the refusal comes from GetJob. The error shows it in the usual braced form.
  manager.get_job.Queue({BG_E_NOT_FOUND});

  Selection selection = SelectJobs(handle, {"AB12CD34106700000000000000000000"}, std::nullopt);

  EXPECT_EQ(selection.status, kExitNoSuchJob);
  EXPECT_THAT(selection.error,
              HasSubstr("no job has the id {AB12CD34-1067-0000-0000-000000000000}"));
}

TEST_F(JobSelectionTest, AQueueThatCannotBeReadIsItsOwnStatus) {
  // A prefix is used because it needs the walk that fails here. HRESULT_FROM_WIN32 puts 0x8007 in
  // the upper half of the code, which the error text must show.
  manager.enum_jobs.Always({HRESULT_FROM_WIN32(ERROR_FILE_CORRUPT)});

  Selection selection = SelectJobs(handle, {"ab12"}, std::nullopt);

  EXPECT_EQ(selection.status, kExitQueueUnusable);
  EXPECT_THAT(selection.error, AllOf(HasSubstr("cannot read the job queue"), HasSubstr("0x8007")));
}

}  // namespace
