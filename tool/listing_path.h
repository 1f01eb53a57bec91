// The listing path: taken when the current user has jobs. Lists each job's description and
// display name, walks its files and cancels every job left over from an earlier sample run.
#pragma once

#include "bits/handles.h"

// Writes "Enumerating Jobs", then for each job in turn gathers a BITS::CJobSnapshot, writing
// its description and display name as the gathering reaches them, takes a BITS::CFileSnapshot
// of each of its files one at a time, and cancels the job when its display name is exactly
// kSampleJobName, after a line that says so. Every line is wide, on standard output. An entry
// of the job list or of a job's file list that no fetch filled is skipped. Downloads nothing,
// creates no job and writes no file.
//
// `manager` and `jobs` (at least one entry, entries possibly empty) are borrowed from
// RunSample, which releases them afterwards; everything gathered for a job is released before
// the next job's turn. Main thread, inside the apartment that main started. Reports no
// failure: the run ends as a success whatever the listing met.
void RunListingPath(const BITS::CManager& manager, const BITS::CJobList& jobs);
