#include "bits/job_state_names.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace BITS {
namespace {

// The name the poll loop's lines show for each state the service reports.
struct StateCase {
  BG_JOB_STATE state;
  const char16_t* name;
};

constexpr StateCase kStateCases[] = {
    {BG_JOB_STATE_QUEUED, u"Queued"},
    {BG_JOB_STATE_CONNECTING, u"Connecting"},
    {BG_JOB_STATE_TRANSFERRING, u"Transferring"},
    {BG_JOB_STATE_SUSPENDED, u"Suspended"},
    {BG_JOB_STATE_ERROR, u"Error"},
    {BG_JOB_STATE_TRANSIENT_ERROR, u"Transient Error"},
    {BG_JOB_STATE_TRANSFERRED, u"Transferred"},
    {BG_JOB_STATE_ACKNOWLEDGED, u"Acknowledged"},
    {BG_JOB_STATE_CANCELLED, u"Cancelled"},
};

TEST(JobStateNames, EachStateIsPrintedByItsName) {
  for (const StateCase& state_case : kStateCases) {
    SCOPED_TRACE(state_case.state);
    const WCHAR* name = JobStateName(state_case.state);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(std::u16string(name), state_case.name);
  }
}

// The states arrive as numbers over the interface; the numbering is the one the service uses.
TEST(JobStateNames, StatesAreLookedUpByTheirValue) {
  for (int value = 0; value < 9; ++value) {
    SCOPED_TRACE(value);
    ASSERT_NE(JobStateName(value), nullptr);
    EXPECT_EQ(std::u16string(JobStateName(value)), kStateCases[value].name);
  }
}

// The table holds each state once, in value order, so that the first row with a value is its
// only row; the text returned is the table's own, stable across calls.
TEST(JobStateNames, TableHasOneRowPerStateInValueOrder) {
  ASSERT_EQ(kJobStateNames.size(), std::size(kStateCases));
  for (std::size_t row = 0; row < kJobStateNames.size(); ++row) {
    SCOPED_TRACE(row);
    EXPECT_EQ(kJobStateNames[row].state, kStateCases[row].state);
    EXPECT_EQ(JobStateName(kJobStateNames[row].state), kJobStateNames[row].name);
  }
}

TEST(JobStateNames, OtherValuesHaveNoName) {
  for (int state : {9, -1, 100, INT_MIN, INT_MAX}) EXPECT_EQ(JobStateName(state), nullptr);
}

}  // namespace
}  // namespace BITS
