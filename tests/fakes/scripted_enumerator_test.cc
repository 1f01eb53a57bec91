/*
 * Drives a ScriptedEnumerator of two jobs through the fake service and checks what a caller sees.
 * The fixture fills the enumerator after its members are built and keeps one reference to it for
 * the whole test. Each test then moves the walk with Next, Skip or Reset, or scripts a reply
 * first, and releases the jobs it was given before it looks at the log or the reference counts.
 */
#include "tests/fakes/scripted_enumerator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/fakes/scripted_service.h"

namespace fakes {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class ScriptedEnumeratorTest : public ::testing::Test {
 protected:
  ScriptedEnumeratorTest() { jobs.items = {&job1, &job2}; }

  // Must stay the first member, since the references below are initialised from it in declaration
  // order.
  ScriptedService service;
  ScriptedJob& job1 = service.AddJob("job1");
  ScriptedJob& job2 = service.AddJob("job2");
  ScriptedJobEnumerator& jobs = service.manager().jobs;
  ServiceReference held{jobs};
};

TEST_F(ScriptedEnumeratorTest, WalksItsItemsThenAnswersFalse) {
  IBackgroundCopyJob* first = nullptr;
  IBackgroundCopyJob* second = nullptr;
  // Starts non-null so that the null check below proves that Next cleared the entry.
  IBackgroundCopyJob* third = job1.pointer();
  EXPECT_EQ(jobs.Next(1, &first, nullptr), S_OK);
  EXPECT_EQ(jobs.Next(1, &second, nullptr), S_OK);
  EXPECT_EQ(jobs.Next(1, &third, nullptr), S_FALSE);
  EXPECT_EQ(first, job1.pointer());
  EXPECT_EQ(second, job2.pointer());
  EXPECT_EQ(third, nullptr);
  EXPECT_EQ(job1.references(), 1u);
  EXPECT_EQ(job2.references(), 1u);
  first->Release();
  second->Release();
  EXPECT_THAT(service.log().violations(), IsEmpty());
}

TEST_F(ScriptedEnumeratorTest, ReportsItsItemCountUnlessScripted) {
  ULONG count = 0;
  EXPECT_EQ(jobs.GetCount(&count), S_OK);
  EXPECT_EQ(count, 2u);
  jobs.get_count.Always({S_OK, 3});
  EXPECT_EQ(jobs.GetCount(&count), S_OK);
  EXPECT_EQ(count, 3u);
  // A failure reply without a count must leave this 7 alone.
  count = 7;
  jobs.get_count.Always({E_FAIL});
  EXPECT_EQ(jobs.GetCount(&count), E_FAIL);
  EXPECT_EQ(count, 7u);
}

TEST_F(ScriptedEnumeratorTest, ScriptedFailureHandsOutNothingAndKeepsThePlace) {
  jobs.next_result.Queue(E_FAIL);
  IBackgroundCopyJob* job = job2.pointer();
  EXPECT_EQ(jobs.Next(1, &job, nullptr), E_FAIL);
  EXPECT_EQ(job, nullptr);
  EXPECT_EQ(jobs.Next(1, &job, nullptr), S_OK);
  EXPECT_EQ(job, job1.pointer());
  job->Release();
  // Handing out job1 adds a reference without a log entry; only the Release shows.
  EXPECT_THAT(service.log().calls(),
              ElementsAre("jobs.Next(1, nullptr)", "jobs.Next(1, nullptr)", "job1.Release"));
}

TEST_F(ScriptedEnumeratorTest, FetchesSeveralAndMovesWithSkipAndReset) {
  IBackgroundCopyJob* fetched_jobs[3] = {};
  ULONG fetched = 0;
  // Refused before the walk moves, so the Skip below still starts at job1.
  EXPECT_EQ(jobs.Next(3, fetched_jobs, nullptr), E_INVALIDARG);
  EXPECT_EQ(jobs.Skip(1), S_OK);
  EXPECT_EQ(jobs.Next(3, fetched_jobs, &fetched), S_FALSE);
  EXPECT_EQ(fetched, 1u);
  EXPECT_EQ(fetched_jobs[0], job2.pointer());
  EXPECT_EQ(fetched_jobs[1], nullptr);
  fetched_jobs[0]->Release();
  // Both items are behind the walk by now, so nothing is left to skip.
  EXPECT_EQ(jobs.Skip(1), S_FALSE);
  EXPECT_EQ(jobs.Reset(), S_OK);
  EXPECT_EQ(jobs.Next(2, fetched_jobs, &fetched), S_OK);
  EXPECT_EQ(fetched, 2u);
  EXPECT_EQ(fetched_jobs[0], job1.pointer());
  fetched_jobs[0]->Release();
  fetched_jobs[1]->Release();
  // The one reference left is the fixture's `held`; both jobs are back to none.
  EXPECT_THAT(service.log().HeldReferences(), ElementsAre("jobs holds 1"));
}

}  // namespace
}  // namespace fakes
