// How soon quillory-jobs hands a download back, from nginx on loopback.
//
//   jobs_get_bench [--rounds N]       default: 11 rounds
//
// Two measurements, each over rounds of its own, the median given with its goal:
//   small   a 1 KiB file, the service not running yet (a state and runtime folder of its
//           own each round): `curl -s -o FILE URL` and `quillory-jobs get --quiet URL FILE`,
//           interleaved, the order turning from round to round, wall time of each;
//   notify  a 64 MiB file added with `quillory-jobs add` and waited for with `quillory-jobs
//           wait` (no --complete): the time from the job's move to Transferred (its transfer
//           completion time, read through the interfaces afterwards) to the wait's exit, and
//           the time `quillory-jobs complete` takes to put the file in place durably.
// quillory-jobs and quillory-service are the ones built beside the bench/ folder. Every
// service started is ended by its pid (the benchmark is the subreaper of its descendants).
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "bits/handles.h"
#include "platform/bits.h"
#include "platform/com/runtime.h"
#include "tests/service/servers/nginx_server.h"
#include "tests/service/servers/test_files.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kSmallGoalSeconds = 0.15;
constexpr double kNotifyGoalSeconds = 0.1;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "jobs_get_bench: %s\n", what.c_str());
  std::exit(1);
}

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Runs `argv` to its end with its standard output in *output (when given); fails the
// benchmark when it fails.
void Run(const std::vector<std::string>& argv, std::string* output = nullptr) {
  char name[] = "/tmp/jobs-get-bench-XXXXXX";
  const int file = mkstemp(name);
  if (file < 0) Fail("cannot make a temporary file");
  unlink(name);
  std::vector<char*> arguments;
  for (const std::string& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
  arguments.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, file, STDOUT_FILENO);
  pid_t pid = -1;
  if (posix_spawnp(&pid, arguments[0], &actions, nullptr, arguments.data(), environ) != 0) {
    Fail("cannot run " + argv[0]);
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) Fail("waiting for " + argv[0]);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Fail(argv[0] + " " + argv[1] + " failed");
  if (output != nullptr) {
    output->assign(4096, '\0');
    const ssize_t got = pread(file, output->data(), output->size(), 0);
    output->resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  }
  close(file);
}

// Ends every service that the log of `state_home` names as started.
void EndServices(const std::string& state_home) {
  static const std::regex started("started, pid ([0-9]+)");
  const std::string log = ReadFile(state_home + "/quillory/service.log");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), started);
       it != std::sregex_iterator(); ++it) {
    const pid_t pid = std::stoi((*it)[1]);
    if (kill(pid, SIGTERM) == 0) waitpid(pid, nullptr, 0);
  }
}

// A state and a runtime folder of their own, for the runs started from now on.
struct Queue {
  Queue() {
    setenv("XDG_STATE_HOME", state.path().c_str(), 1);
    setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  }
  ~Queue() { EndServices(state.path()); }
  TemporaryDirectory state;
  TemporaryDirectory runtime;
};

std::string Beside(const char* name) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string path = self.substr(0, self.rfind('/')) + "/../" + name;
  if (access(path.c_str(), X_OK) != 0) Fail(std::string("no ") + name + " beside the benchmark");
  return path;
}

void MeasureSmall(const std::string& jobs, const std::string& url, const std::string& target,
                  int rounds) {
  std::vector<double> curl;
  std::vector<double> get;
  for (int round = 0; round < rounds; ++round) {
    for (int turn = 0; turn < 2; ++turn) {
      const bool ours = (round + turn) % 2 == 1;
      Queue queue;
      const Clock::time_point start = Clock::now();
      if (ours) {
        Run({jobs, "get", "--quiet", url, target});
      } else {
        Run({"curl", "-s", "-o", target, url});
      }
      (ours ? get : curl).push_back(SecondsSince(start));
      if (ReadFile(target).size() != 1024) Fail("the 1 KiB file did not arrive whole");
      unlink(target.c_str());
    }
  }
  const double ours = Median(get);
  std::printf(
      "small: 1 KiB, service not running: get median %.3f s, curl -o median %.3f s "
      "(%d rounds); goal get <= %.2f s %s\n",
      ours, Median(curl), rounds, kSmallGoalSeconds, ours <= kSmallGoalSeconds ? "met" : "missed");
}

// The job's transfer completion time, as seconds since 1970, through the interfaces.
double TransferredAt(const std::string& id_text) {
  GUID id{};
  unsigned d4[8];
  if (std::sscanf(id_text.c_str(), "{%8x-%4hx-%4hx-%2x%2x-%2x%2x%2x%2x%2x%2x}", &id.Data1,
                  &id.Data2, &id.Data3, &d4[0], &d4[1], &d4[2], &d4[3], &d4[4], &d4[5], &d4[6],
                  &d4[7]) != 11) {
    Fail("not a job id: " + id_text);
  }
  for (int i = 0; i < 8; ++i) id.Data4[i] = static_cast<std::uint8_t>(d4[i]);
  CoInitialize(nullptr);
  BG_JOB_TIMES times{};
  {
    BITS::CManager manager;
    BITS::CJob job;
    const HRESULT made = CoCreateInstance(CLSID_BackgroundCopyManager, nullptr, CLSCTX_ALL,
                                          IID_IBackgroundCopyManager, manager.ReceiveUntyped());
    if (FAILED(made) || !manager) Fail("cannot make a manager");
    if (FAILED(manager->GetJob(id, job.Receive())) || !job || FAILED(job->GetTimes(&times))) {
      Fail("cannot read the job's times");
    }
  }
  CoUninitialize();
  const std::uint64_t ticks = (std::uint64_t{times.TransferCompletionTime.dwHighDateTime} << 32) |
                              times.TransferCompletionTime.dwLowDateTime;
  return static_cast<double>(ticks - 116444736000000000ULL) / 1e7;
}

double WallNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void MeasureNotify(const std::string& jobs, const std::string& url, const std::string& target,
                   int rounds) {
  std::vector<double> latency;
  std::vector<double> complete;
  for (int round = 0; round < rounds; ++round) {
    Queue queue;
    std::string id;
    Run({jobs, "add", "--priority", "foreground", url, target}, &id);
    while (!id.empty() && id.back() == '\n') id.pop_back();
    Run({jobs, "wait", "--quiet", id});
    const double returned = WallNow();
    latency.push_back(returned - TransferredAt(id));
    const Clock::time_point start = Clock::now();
    Run({jobs, "complete", id});
    complete.push_back(SecondsSince(start));
    unlink(target.c_str());
  }
  const double median = Median(latency);
  std::printf(
      "notify: wait returned %.3f s (median; %.3f to %.3f) after the move to "
      "Transferred, complete took %.3f s (median), %d rounds; goal <= %.2f s %s\n",
      median, *std::min_element(latency.begin(), latency.end()),
      *std::max_element(latency.begin(), latency.end()), Median(complete), rounds,
      kNotifyGoalSeconds, median <= kNotifyGoalSeconds ? "met" : "missed");
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 11;
  if (argc == 3 && std::strcmp(argv[1], "--rounds") == 0) {
    rounds = std::atoi(argv[2]);
  } else if (argc != 1) {
    Fail("usage: jobs_get_bench [--rounds N]");
  }
  if (rounds < 1) Fail("nothing to measure");
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) Fail("cannot become the services' subreaper");
  const std::string jobs = Beside("quillory-jobs");
  setenv("QUILLORY_SERVICE_PROGRAM", Beside("quillory-service").c_str(), 1);
  unsetenv("http_proxy");
  unsetenv("all_proxy");

  TemporaryDirectory served;
  TemporaryDirectory downloads;
  if (!ReplaceFile(served.Join("small.bin"), RandomContent(1024, 1)) ||
      !ReplaceFile(served.Join("large.bin"), RandomContent(64u << 20, 2))) {
    Fail("cannot write the served files");
  }
  std::unique_ptr<NginxServer> nginx = NginxServer::Start(served.path());
  if (nginx == nullptr) Fail("nginx did not start");
  MeasureSmall(jobs, nginx->Url("/small.bin"), downloads.Join("small.bin"), rounds);
  MeasureNotify(jobs, nginx->Url("/large.bin"), downloads.Join("large.bin"), rounds);
  return 0;
}
