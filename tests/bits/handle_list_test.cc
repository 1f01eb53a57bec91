/*
 * Tests how CJobList fills itself from a job enumerator: it asks for the count, sizes the list to
 * it, then fetches the jobs one at a time. The fixture's enumerator offers two jobs, and tests
 * make its count or its results disagree with that. The call log shows when the list releases its
 * entries.
 */
#include "bits/handle_list.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bits/handles.h"
#include "tests/fakes/scripted_service.h"

namespace BITS {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class HandleListTest : public ::testing::Test {
 protected:
  HandleListTest() {
    jobs.items = {&job1, &job2};
    jobs.HandOut(enumerator.Receive());
  }
  void TearDown() override {
    // Must come before the checks, since the enumerator's own reference would otherwise count as
    // still held.
    enumerator.Reset();
    EXPECT_THAT(service.log().violations(), IsEmpty());
    EXPECT_THAT(service.log().HeldReferences(), IsEmpty());
  }

  fakes::ScriptedService service;
  fakes::ScriptedJob& job1 = service.AddJob("job1");
  fakes::ScriptedJob& job2 = service.AddJob("job2");
  fakes::ScriptedJobEnumerator& jobs = service.manager().jobs;
  CHandle<IEnumBackgroundCopyJobs> enumerator;
};

TEST_F(HandleListTest, LengthIsTheReportedCountAndOnlyFilledEntriesAreReleased) {
  // One more than the enumerator has: the third Next yields no job, so the last entry stays empty
  // and gets no release.
  jobs.get_count.Always({S_OK, 3});
  {
    CJobList list;
    EXPECT_EQ(list.FillFrom(enumerator.get()), S_OK);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].get(), job1.pointer());
    EXPECT_EQ(list[1].get(), job2.pointer());
    EXPECT_FALSE(list[2]);
  }
  EXPECT_THAT(service.log().calls(),
              ElementsAre("jobs.GetCount", "jobs.Next(1, nullptr)", "jobs.Next(1, nullptr)",
                          "jobs.Next(1, nullptr)", "job1.Release", "job2.Release"));
}

TEST_F(HandleListTest, FailedNextEndsTheWalk) {
  jobs.get_count.Always({S_OK, 3});
  // The second Next fails, so no third is made and entries 1 and 2 stay empty.
  jobs.next_result.Queue(S_OK).Queue(E_FAIL);
  CJobList list;
  EXPECT_EQ(list.FillFrom(enumerator.get()), S_OK);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].get(), job1.pointer());
  EXPECT_FALSE(list[1]);
  EXPECT_FALSE(list[2]);
  EXPECT_THAT(service.log().calls(),
              ElementsAre("jobs.GetCount", "jobs.Next(1, nullptr)", "jobs.Next(1, nullptr)"));
}

TEST_F(HandleListTest, FailedCountLeavesTheListEmpty) {
  jobs.get_count.Always({E_FAIL, 2});
  CJobList list;
  // The failed count is not passed on: the result is S_OK, and the 2 reported with the failure is
  // ignored.
  EXPECT_EQ(list.FillFrom(enumerator.get()), S_OK);
  EXPECT_TRUE(list.empty());
  EXPECT_THAT(service.log().calls(), ElementsAre("jobs.GetCount"));
}

TEST_F(HandleListTest, FillingAgainReleasesWhatTheListHeldFirstToLast) {
  CJobList list;
  EXPECT_EQ(list.FillFrom(enumerator.get()), S_OK);
  // Starts the enumerator over, as the first fill has already read both jobs.
  jobs.Reset();
  jobs.items = {&job2};
  service.log().ClearCalls();
  EXPECT_EQ(list.FillFrom(enumerator.get()), S_OK);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].get(), job2.pointer());
  // The old entries go before the enumerator is asked anything.
  EXPECT_THAT(service.log().calls(), ElementsAre("job1.Release", "job2.Release", "jobs.GetCount",
                                                 "jobs.Next(1, nullptr)"));
}

TEST_F(HandleListTest, ClearSkipsEmptyEntries) {
  CJobList list;
  ASSERT_EQ(list.Reset(3), S_OK);
  // Fills just the middle entry of three.
  job2.HandOut(list[1].Receive());
  list.Clear();
  EXPECT_TRUE(list.empty());
  EXPECT_THAT(service.log().calls(), ElementsAre("job2.Release"));
}

}  // namespace
}  // namespace BITS
