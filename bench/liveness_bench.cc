// What it costs a reader to tell whether the process that transfers a job still lives: the
// lock-file probe of a live and of a dead transferrer, beside the first store version's check
// by pid and start time, and beside one read of the job's row, for scale. Every GetState of a
// job that another process transfers makes one probe.
//
// And what the service process's regular look for resumed work to take over costs
// (JobStateMachine::TakeOverAll, every 2 s and at every change of the store) over a full
// queue of resumed jobs: all claimed by the looking process itself, as the service finds its
// own, all claimed by another live process, as it finds a client that transfers by itself,
// and all suspended but one.
//
//   liveness_bench [PROBES [JOBS]]      defaults: 100000 100000
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "service/jobs/job_state_machine.h"
#include "service/jobs/locked_job_store.h"
#include "service/notify/notifier.h"
#include "service/store/process_identity.h"
#include "service/store/sqlite_job_store.h"

namespace {

using Clock = std::chrono::steady_clock;

// The transferrer, while it runs; a failure ends it too, so that nothing outlives the run.
pid_t transferrer_child = 0;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "liveness_bench: %s\n", what);
  if (transferrer_child > 0) {
    kill(transferrer_child, SIGKILL);
    waitpid(transferrer_child, nullptr, 0);
  }
  std::exit(1);
}

const GUID kJob = {0x1, 0x2, 0x4003, {0x80, 1, 2, 3, 4, 5, 6, 7}};

double NanosecondsEach(long count, const std::function<void()>& probe) {
  const Clock::time_point start = Clock::now();
  for (long i = 0; i < count; ++i) probe();
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / count;
}

std::int64_t StartTicks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::size_t position = text.rfind(')') + 2;
  for (int field = 3; field < 22; ++field) position = text.find(' ', position) + 1;
  return std::stoll(text.substr(position));
}

// Adds to the store at `path` `count` jobs in `state` claimed by `transferrer`, in one
// transaction; their ids count up from `first`.
void FillJobs(const std::string& path, long first, long count, BG_JOB_STATE state,
              const ProcessIdentity& transferrer) {
  std::unique_ptr<JobStore> store;
  if (FAILED(OpenSqliteJobStore(path, &store))) Fail("the store cannot be opened");
  const HRESULT filled = store->Write([&]() -> HRESULT {
    for (long i = first; i < first + count; ++i) {
      JobRecord job;
      job.id = kJob;
      job.id.Data1 = static_cast<std::uint32_t>(i + 1000);
      job.display_name = u"takeover job " + std::u16string(1, u'a' + i % 26);
      job.state = state;
      job.transferrer = transferrer;
      job.file_count = 1;
      job.creation_time = static_cast<std::uint64_t>(i);
      if (HRESULT hr = store->InsertJob(job); FAILED(hr)) return hr;
    }
    return S_OK;
  });
  if (FAILED(filled)) Fail("the jobs cannot be stored");
}

// Milliseconds that one TakeOverAll over the store at `path` takes, the median of `passes`;
// none may take a job over.
double TakeOverMilliseconds(const std::string& path, int passes) {
  std::unique_ptr<JobStore> opened;
  if (FAILED(OpenSqliteJobStore(path, &opened))) Fail("the store cannot be opened");
  LockedJobStore store(std::move(opened));
  Notifier notifier(nullptr);
  JobStateMachine moves(&store, &notifier, ServiceLimits());
  std::vector<double> times;
  for (int i = 0; i < passes; ++i) {
    std::vector<GUID> taken;
    bool resumed = false;
    const Clock::time_point start = Clock::now();
    if (FAILED(moves.TakeOverAll(&taken, &resumed))) Fail("the takeover pass failed");
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!taken.empty() || !resumed) Fail("the takeover pass took jobs or found none resumed");
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char* argv[]) {
  const long probes = argc > 1 ? std::atol(argv[1]) : 100'000;
  if (probes <= 0) Fail("the number of probes must be positive");
  const long jobs = argc > 2 ? std::atol(argv[2]) : 100'000;
  if (jobs <= 0) Fail("the number of jobs must be positive");
  char pattern[] = "/tmp/liveness_bench.XXXXXX";
  if (mkdtemp(pattern) == nullptr) Fail("no temporary folder");
  const std::string directory = pattern;
  const std::string path = directory + "/jobs.sqlite";
  int ready[2];
  if (pipe(ready) != 0) Fail("no pipe");
  // The transferrer: another process, which claims the job and waits.
  const pid_t child = fork();
  if (child < 0) Fail("no child process");
  if (child > 0) transferrer_child = child;
  if (child == 0) {
    std::unique_ptr<JobStore> store;
    JobRecord job;
    job.id = kJob;
    job.state = BG_JOB_STATE_TRANSFERRING;
    job.transferrer = CurrentProcess();
    if (FAILED(OpenSqliteJobStore(path, &store)) || FAILED(store->InsertJob(job))) _exit(1);
    if (write(ready[1], "1", 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  char byte;
  if (read(ready[0], &byte, 1) != 1) Fail("the transferrer did not claim its job");
  std::unique_ptr<JobStore> store;
  JobRecord job;
  if (FAILED(OpenSqliteJobStore(path, &store)) || FAILED(store->LoadJob(kJob, &job))) {
    Fail("the job cannot be read");
  }
  if (!IsProcessAlive(job.transferrer)) Fail("the transferrer reads dead");
  const double live = NanosecondsEach(probes, [&] { IsProcessAlive(job.transferrer); });
  ProcessIdentity legacy;
  legacy.legacy_pid = child;
  legacy.legacy_start_ticks = StartTicks(child);
  if (!IsProcessAlive(legacy)) Fail("the transferrer reads dead by its pid");
  const double by_pid = NanosecondsEach(probes, [&] { IsProcessAlive(legacy); });
  JobRecord read;
  const double row = NanosecondsEach(probes, [&] { store->LoadJob(kJob, &read); });
  store.reset();
  constexpr int kPasses = 5;
  const std::string own_path = directory + "/own.sqlite";
  FillJobs(own_path, 0, jobs, BG_JOB_STATE_QUEUED, CurrentProcess());
  const double own = TakeOverMilliseconds(own_path, kPasses);
  const std::string others_path = directory + "/others.sqlite";
  // The live transferrer's lock file lies beside its store: the same folder.
  FillJobs(others_path, 0, jobs, BG_JOB_STATE_QUEUED, job.transferrer);
  const double others = TakeOverMilliseconds(others_path, kPasses);
  // Jobs that nobody holds and that are not resumed (created and never resumed, suspended,
  // failed, ended) are passed over one by one in the look for resumed jobs of nobody's.
  const std::string suspended_path = directory + "/suspended.sqlite";
  FillJobs(suspended_path, 0, jobs - 1, BG_JOB_STATE_SUSPENDED, ProcessIdentity());
  FillJobs(suspended_path, jobs - 1, 1, BG_JOB_STATE_QUEUED, CurrentProcess());
  const double suspended = TakeOverMilliseconds(suspended_path, kPasses);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  transferrer_child = 0;
  ProcessIdentity gone = job.transferrer;
  if (IsProcessAlive(gone)) Fail("the killed transferrer reads alive");
  const double dead = NanosecondsEach(probes, [&] { IsProcessAlive(gone); });
  std::filesystem::remove_all(directory);
  std::printf("%-34s %10s\n", "per call", "ns");
  std::printf("%-34s %10.0f\n", "lock probe, live transferrer", live);
  std::printf("%-34s %10.0f\n", "lock probe, dead transferrer", dead);
  std::printf("%-34s %10.0f\n", "pid and start time (first version)", by_pid);
  std::printf("%-34s %10.0f\n", "one job row read (LoadJob)", row);
  std::printf("\n%-34s %10s\n", ("takeover pass, " + std::to_string(jobs) + " jobs").c_str(), "ms");
  std::printf("%-34s %10.1f\n", "all claimed by the looking process", own);
  std::printf("%-34s %10.1f\n", "all claimed by a live other", others);
  std::printf("%-34s %10.1f\n", "all suspended, one resumed", suspended);
  return 0;
}
