#include "bits/job_state_names.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace BITS {
namespace {

TEST(JobStateNames, EachStateHasItsRowInValueOrder) {
  const std::u16string expected[] = {u"Queued",      u"Connecting",   u"Transferring",
                                     u"Suspended",   u"Error",        u"Transient Error",
                                     u"Transferred", u"Acknowledged", u"Cancelled"};
  ASSERT_EQ(kJobStateNames.size(), 9u);
  for (int state = 0; state < 9; ++state) {
    EXPECT_EQ(kJobStateNames[state].state, state);
    EXPECT_EQ(kJobStateNames[state].name, expected[state]);
    ASSERT_NE(JobStateName(state), nullptr);
    EXPECT_EQ(JobStateName(state), expected[state]) << state;
    EXPECT_EQ(JobStateName(state), kJobStateNames[state].name);
  }
  EXPECT_EQ(std::u16string(JobStateName(BG_JOB_STATE_TRANSIENT_ERROR)), u"Transient Error");
  EXPECT_EQ(std::u16string(JobStateName(BG_JOB_STATE_CANCELLED)), u"Cancelled");
}

TEST(JobStateNames, OtherValuesHaveNoName) {
  for (int state : {9, -1, 100, INT_MIN, INT_MAX}) EXPECT_EQ(JobStateName(state), nullptr);
}

}  // namespace
}  // namespace BITS
