#include "jobs/job_selection.h"

#include "client/job_id_text.h"
#include "client/job_rows.h"
#include "client/unicode_text.h"
#include "jobs/service_text.h"

namespace {

// How many candidates an error line names at most.
constexpr std::size_t kNamedCandidates = 10;

struct Candidate {
  GUID id;
  std::string name;
};

std::string Describe(const Candidate& candidate) {
  return ShortJobId(candidate.id) + " \"" + candidate.name + "\"";
}

std::string List(const std::vector<const Candidate*>& candidates) {
  std::string text;
  for (std::size_t i = 0; i < candidates.size() && i < kNamedCandidates; ++i) {
    text += (i == 0 ? "" : ", ") + Describe(*candidates[i]);
  }
  if (candidates.size() > kNamedCandidates) {
    text += " and " + std::to_string(candidates.size() - kNamedCandidates) + " more";
  }
  return text;
}

Selection Failed(ExitStatus status, std::string error) {
  Selection selection;
  selection.status = status;
  selection.error = std::move(error);
  return selection;
}

// One name as typed: the id digits it stands for, or the display name.
struct Wanted {
  std::string digits;               // empty for a display name
  std::optional<std::string> name;  // the display name, for --name
  std::string typed;
};

// The one candidate that `wanted` names, or the reason there is not exactly one.
Selection Resolve(const Wanted& wanted, const std::vector<Candidate>& queue, GUID* id) {
  std::vector<const Candidate*> matches;
  for (const Candidate& candidate : queue) {
    const bool match = wanted.name ? candidate.name == *wanted.name
                                   : JobIdDigits(candidate.id).starts_with(wanted.digits);
    if (match) matches.push_back(&candidate);
  }
  const std::string what =
      wanted.name ? "the name \"" + *wanted.name + "\"" : "\"" + wanted.typed + "\"";
  if (matches.size() == 1) {
    *id = matches.front()->id;
    return {};
  }
  if (matches.size() > 1) {
    return Failed(kExitNoSuchJob,
                  what + " names " + std::to_string(matches.size()) + " jobs: " + List(matches) +
                      (wanted.name ? "; name one by its id" : "; type more of the id"));
  }
  std::vector<const Candidate*> all;
  for (const Candidate& candidate : queue) all.push_back(&candidate);
  std::string error = "no job has " + std::string(wanted.name ? "" : "the id ") + what;
  error += all.empty() ? " (the queue is empty)" : "; the jobs are " + List(all);
  return Failed(kExitNoSuchJob, error);
}

}  // namespace

Selection SelectJobs(const BITS::CManager& manager, const std::vector<std::string>& typed,
                     const std::optional<std::string>& name) {
  std::vector<Wanted> wanted;
  bool walk = false;
  for (const std::string& text : typed) {
    const std::string digits = TypedIdDigits(text);
    if (digits.size() < kShortestIdPrefix) {
      return Failed(kExitUsage, "\"" + text +
                                    "\" is not a job id: give the id, or at least its first " +
                                    std::to_string(kShortestIdPrefix) + " hex digits");
    }
    walk = walk || digits.size() < 32;
    wanted.push_back({digits, std::nullopt, text});
  }
  if (name) {
    wanted.push_back({{}, name, *name});
    walk = true;
  }

  std::vector<Candidate> queue;
  if (walk) {
    const HRESULT listed = ForEachJob(manager, 0, [&](const BITS::CJob& job) {
      Candidate candidate{};
      if (FAILED(job->GetId(&candidate.id))) return;
      std::u16string display_name;
      job.GetDisplayName(display_name);
      candidate.name = Utf8(display_name);
      queue.push_back(std::move(candidate));
    });
    if (FAILED(listed)) {
      return Failed(kExitQueueUnusable,
                    "cannot read the job queue: " + ServiceText(manager, listed));
    }
  }

  Selection selection;
  for (const Wanted& one : wanted) {
    GUID id{};
    if (one.digits.size() == 32) {
      id = *ParseJobId(one.digits);
    } else {
      Selection failed = Resolve(one, queue, &id);
      if (failed.status != kExitSuccess) return failed;
    }
    auto job = std::make_unique<BITS::CJob>();
    const HRESULT found = manager->GetJob(id, job->Receive());
    if (found == BG_E_NOT_FOUND) {
      return Failed(kExitNoSuchJob, "no job has the id " + RegistryJobId(id));
    }
    if (FAILED(found) || !*job) {
      return Failed(kExitQueueUnusable, "cannot find the job " + RegistryJobId(id) + ": " +
                                            ServiceText(manager, found));
    }
    selection.jobs.push_back(std::move(job));
  }
  return selection;
}
