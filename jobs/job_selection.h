// Which jobs a user named: by id, by a unique prefix of the id of at least 4 hex digits, or
// by display name (`--name N`) when exactly one job has it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bits/handles.h"
#include "jobs/exit_status.h"

inline constexpr std::size_t kShortestIdPrefix = 4;

// What a selection found: the jobs in the order they were named, or the exit status and one
// line (without the program's name) that says why not. An unknown or ambiguous name lists
// the candidates.
struct Selection {
  std::vector<std::unique_ptr<BITS::CJob>> jobs;
  ExitStatus status = kExitSuccess;
  std::string error;
};

// Each of `typed` (ids or prefixes), then `name` when given. A full id is looked up with
// GetJob; a prefix and a name walk the queue once (EnumJobs) for all of them. A job named
// twice is selected twice. Status kExitUsage for a typed id that is not hex or too short,
// kExitNoSuchJob for a name with no job or more than one, kExitQueueUnusable when the queue
// cannot be read.
Selection SelectJobs(const BITS::CManager& manager, const std::vector<std::string>& typed,
                     const std::optional<std::string>& name);
