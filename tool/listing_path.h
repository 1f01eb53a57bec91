// The listing path: taken when the current user has jobs. Lists each job's description and
// display name, walks its files and cancels every job left over from an earlier sample run.
#pragma once

#include "bits/handles.h"

// `manager` and `jobs` (at least one entry, entries possibly empty) are borrowed from
// RunSample, which releases them afterwards. Main thread, inside the apartment that main
// started. Reports no failure: the run ends as a success whatever the listing met.
void RunListingPath(const BITS::CManager& manager, const BITS::CJobList& jobs);
