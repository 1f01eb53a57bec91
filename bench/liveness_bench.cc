// What it costs a reader to tell whether the process that transfers a job still lives: the
// lock-file probe of a live and of a dead transferrer, beside the first store version's check
// by pid and start time, and beside one read of the job's row, for scale. Every GetState of a
// job that another process transfers makes one probe.
//
//   liveness_bench [PROBES]        default: 100000
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>

#include "service/store/process_identity.h"
#include "service/store/sqlite_job_store.h"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "liveness_bench: %s\n", what);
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

}  // namespace

int main(int argc, char* argv[]) {
  const long probes = argc > 1 ? std::atol(argv[1]) : 100'000;
  if (probes <= 0) Fail("the number of probes must be positive");
  char pattern[] = "/tmp/liveness_bench.XXXXXX";
  if (mkdtemp(pattern) == nullptr) Fail("no temporary folder");
  const std::string directory = pattern;
  const std::string path = directory + "/jobs.sqlite";
  int ready[2];
  if (pipe(ready) != 0) Fail("no pipe");
  // The transferrer: another process, which claims the job and waits.
  const pid_t child = fork();
  if (child < 0) Fail("no child process");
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
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  ProcessIdentity gone = job.transferrer;
  if (IsProcessAlive(gone)) Fail("the killed transferrer reads alive");
  const double dead = NanosecondsEach(probes, [&] { IsProcessAlive(gone); });
  store.reset();
  std::filesystem::remove_all(directory);
  std::printf("%-34s %10s\n", "per call", "ns");
  std::printf("%-34s %10.0f\n", "lock probe, live transferrer", live);
  std::printf("%-34s %10.0f\n", "lock probe, dead transferrer", dead);
  std::printf("%-34s %10.0f\n", "pid and start time (first version)", by_pid);
  std::printf("%-34s %10.0f\n", "one job row read (LoadJob)", row);
  return 0;
}
