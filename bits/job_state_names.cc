/*
 * Turns a job state value into its printable name by scanning a constant table, so a value outside
 * 0 to 8 ends in null instead of an out-of-range read.
 */
#include "bits/job_state_names.h"

namespace BITS {

const std::array<CJobStateName, 9> kJobStateNames = {{
    {BG_JOB_STATE_QUEUED, u"Queued"},
    {BG_JOB_STATE_CONNECTING, u"Connecting"},
    {BG_JOB_STATE_TRANSFERRING, u"Transferring"},
    {BG_JOB_STATE_SUSPENDED, u"Suspended"},
    {BG_JOB_STATE_ERROR, u"Error"},
    {BG_JOB_STATE_TRANSIENT_ERROR, u"Transient Error"},
    {BG_JOB_STATE_TRANSFERRED, u"Transferred"},
    {BG_JOB_STATE_ACKNOWLEDGED, u"Acknowledged"},
    {BG_JOB_STATE_CANCELLED, u"Cancelled"},
}};

const WCHAR* JobStateName(std::int32_t state) {
  for (const CJobStateName& row : kJobStateNames) {
    if (row.state == state) return row.name;
  }
  return nullptr;
}

}  // namespace BITS
