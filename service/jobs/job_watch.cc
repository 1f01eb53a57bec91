#include "service/jobs/job_watch.h"

void JobWatch::LookAtOthers(const std::function<bool(const GUID&)>& told_here) {
  for (const GUID& id : notifier_->WatchedJobs()) {
    // Watching a job that tells its own moves would tell each modification twice.
    if (told_here(id)) continue;
    JobRecord record;
    if (FAILED(store_->Read([&](JobStore* store) { return store->LoadJob(id, &record); }))) {
      continue;
    }
    auto [seen, first_look] = seen_.try_emplace(id, record);
    const std::uint64_t modified_before = seen->second.modification_time;
    seen->second = record;
    // A job in TRANSFERRED or ERROR is reported at every look, the first included, and
    // whatever states it passed through since the last: the notifier tells each move once,
    // however many paths report it.
    if (record.state == BG_JOB_STATE_TRANSFERRED) {
      notifier_->JobTransferred(record);
    } else if (record.state == BG_JOB_STATE_ERROR) {
      notifier_->JobFailed(record);
    } else if (IsFinalState(record.state)) {
      notifier_->Unregister(id);
      seen_.erase(id);
    } else if (!first_look && modified_before != record.modification_time) {
      notifier_->JobModified(record);
    }
  }
}
