// The printable names of the job states, as the poll loop's lines show them.
#pragma once

#include <array>
#include <cstdint>

#include "platform/bits.h"
#include "platform/win32/types.h"

namespace BITS {

struct CJobStateName {
  BG_JOB_STATE state;
  const WCHAR* name;
};

// One row per state, in value order, Queued (0) to Cancelled (8).
extern const std::array<CJobStateName, 9> kJobStateNames;

// The name of the first row whose state is `state`, owned by the table (neither copied nor
// freed by the caller); null when no row has that value.
const WCHAR* JobStateName(std::int32_t state);

}  // namespace BITS
