// Download throughput of the service against curl, from nginx on loopback.
//
//   throughput_bench [--sizes 64M,1G,4G] [--rounds 3] [--directory DIR] [--baseline BENCH]
//                    defaults: those sizes, 3 rounds, --directory $TMPDIR (or /tmp)
//
// For each size a file of random data is served by nginx (started with the test suite's
// configuration), and each round downloads it into DIR once per contender, the order turning
// from round to round:
//   curl      `curl -s -o FILE URL && sync FILE`: wall time of both, CPU time of both;
//   service   a fresh client process of ours: CreateJob, AddFile, then from Resume until
//             Complete has returned (the file durable and in place): wall time and CPU time
//             of the client over that span, and its peak resident memory (VmHWM) over its
//             whole life; Resume starts the service process (quillory-service, built beside
//             the benchmark's directory), which transfers the job: its CPU time and peak
//             resident memory over its whole life, from its start to the SIGTERM that ends it
//             once the client is done;
//   alone     the same client when the service cannot run (QUILLORY_SERVICE_PROGRAM names a
//             missing file): it transfers the job by itself, as every client did before the
//             service process;
//   jobs      `quillory-jobs get --quiet URL FILE` (built beside the service), start to exit:
//             wall time of the command, CPU time of the command and of the service it starts;
//   baseline  the same as service through BENCH, a throughput_bench built from an earlier
//             commit, when --baseline is given, with the service built beside it: the
//             figures before and after a change from the same run.
// While a client runs, the download's folder is watched for a file with blocks allocated past
// its end: whether the service reserved blocks ahead of the data or took the fallback.
// Every download is checked for size and a few sampled blocks, then deleted; so is each served
// file once its size is done. The summary gives, per size and contender, the medians over the
// rounds of CPU seconds per GiB (client and service together) and wall seconds, the ratios to
// curl, the peak memory of each process, and the goals.
//
// Internal mode, run by the program itself (or by BENCH) in its child:
//   throughput_bench --service URL FILE
//       prints "WALL CPU PEAK_KIB PEAK_BEFORE_RESUME_KIB PRIVATE_KIB"
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/bits.h"
#include "platform/com/runtime.h"
#include "platform/win32/sleep.h"
#include "tests/service/servers/nginx_server.h"
#include "tests/service/servers/test_files.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kMebibyte = 1ull << 20;
constexpr std::uint64_t kGibibyte = 1ull << 30;
constexpr std::size_t kBlockBytes = 16u << 20;

struct Measurement {
  double wall = 0;
  double cpu = 0;  // client and service together
  // The client only: peak resident memory over the process's life and before Resume (most
  // of it the pages of the shared libraries in use), and its own data once transferred.
  long peak_kib = 0;
  long peak_before_kib = 0;
  long private_kib = 0;
  // The service process, when one transferred the job: its CPU time and peak resident memory.
  double service_cpu = 0;
  long service_peak_kib = 0;
  // Whether a file in the download's folder was seen with blocks reserved past its end while
  // the download ran: the write path that reserves ahead of the data ran, not the fallback.
  bool reserved_ahead = false;
};

[[noreturn]] void Fail(const std::string& what, HRESULT result = S_OK) {
  std::fprintf(stderr, "throughput_bench: %s (0x%08X)\n", what.c_str(),
               static_cast<unsigned>(result));
  std::exit(1);
}

double Seconds(const timeval& time) {
  return static_cast<double>(time.tv_sec) + time.tv_usec / 1e6;
}

double CpuSeconds(const rusage& usage) { return Seconds(usage.ru_utime) + Seconds(usage.ru_stime); }

double OwnCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return CpuSeconds(usage);
}

double SecondsBetween(Clock::time_point start, Clock::time_point end) {
  return std::chrono::duration<double>(end - start).count();
}

std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// A figure of /proc/self/status, such as "VmHWM:" (peak resident memory) or "RssAnon:"
// (resident memory that belongs to no file, that is, this process's own data). Read without
// a file stream: the client never runs the C++ library's stream code, and its pages would
// count in the client's figures.
long ProcessMemoryKib(const std::string& field) {
  const std::string status = ReadFileRange("/proc/self/status", 0, 64 * 1024);
  const std::size_t line = status.find("\n" + field);
  if (line == std::string::npos) return 0;
  return std::atol(status.c_str() + line + 1 + field.size());
}

// Child: one download through the service's interfaces, with a store of its own.
int RunService(const std::string& url, const std::string& file) {
  if (FAILED(CoInitialize(nullptr))) Fail("starting COM");
  IBackgroundCopyManager* manager = nullptr;
  HRESULT result = CoCreateInstance(CLSID_BackgroundCopyManager, nullptr, CLSCTX_ALL,
                                    IID_IBackgroundCopyManager, reinterpret_cast<void**>(&manager));
  if (FAILED(result)) Fail("connecting to the service", result);
  GUID id;
  IBackgroundCopyJob* job = nullptr;
  result = manager->CreateJob(u"Throughput benchmark", BG_JOB_TYPE_DOWNLOAD, &id, &job);
  if (FAILED(result)) Fail("creating the job", result);
  result = job->AddFile(Wide(url).c_str(), Wide(file).c_str());
  if (FAILED(result)) Fail("adding the file", result);

  const long peak_before = ProcessMemoryKib("VmHWM:");
  const double cpu_before = OwnCpuSeconds();
  const Clock::time_point start = Clock::now();
  result = job->Resume();
  if (FAILED(result)) Fail("resuming the job", result);
  BG_JOB_STATE state = BG_JOB_STATE_QUEUED;
  for (;;) {
    result = job->GetState(&state);
    if (FAILED(result)) Fail("reading the job's state", result);
    if (state == BG_JOB_STATE_TRANSFERRED) break;
    if (state == BG_JOB_STATE_ERROR || state == BG_JOB_STATE_TRANSIENT_ERROR) {
      Fail("the download failed");
    }
    Sleep(5);
  }
  const long private_memory = ProcessMemoryKib("RssAnon:");
  result = job->Complete();
  const Clock::time_point end = Clock::now();
  const double cpu_after = OwnCpuSeconds();
  if (FAILED(result)) Fail("completing the job", result);
  job->Release();
  manager->Release();
  CoUninitialize();
  std::printf("%.6f %.6f %ld %ld %ld\n", SecondsBetween(start, end), cpu_after - cpu_before,
              ProcessMemoryKib("VmHWM:"), peak_before, private_memory);
  return 0;
}

// Runs `argv` to its end; its CPU time is added to *cpu. Fails the benchmark when it fails.
void RunToEnd(const std::vector<std::string>& argv, double* cpu, int output = -1) {
  std::vector<char*> arguments;
  for (const std::string& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
  arguments.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (output >= 0) posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
  pid_t pid = -1;
  if (posix_spawnp(&pid, arguments[0], &actions, nullptr, arguments.data(), environ) != 0) {
    Fail("cannot run " + argv[0]);
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) Fail("waiting for " + argv[0]);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Fail(argv[0] + " failed");
  *cpu += CpuSeconds(usage);
}

Measurement MeasureCurl(const std::string& url, const std::string& file) {
  Measurement measurement;
  const Clock::time_point start = Clock::now();
  RunToEnd({"curl", "-s", "-o", file, url}, &measurement.cpu);
  RunToEnd({"sync", file}, &measurement.cpu);
  measurement.wall = SecondsBetween(start, Clock::now());
  return measurement;
}

// The pid that the service log's last "started" line names; 0 when it has none.
pid_t LastStartedService(const std::string& state_home) {
  static const std::regex started("started, pid ([0-9]+)");
  const std::string log = ReadFile(state_home + "/quillory/service.log");
  pid_t pid = 0;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), started);
       it != std::sregex_iterator(); ++it) {
    pid = std::stoi((*it)[1]);
  }
  return pid;
}

// Ends the service started for the last download (the benchmark is the subreaper of its
// descendants, so the detached service is its child) and adds its figures over its whole
// life. A service that never started leaves them at zero.
void EndService(const std::string& state_home, pid_t known, Measurement* measurement) {
  const pid_t pid = LastStartedService(state_home);
  if (pid == 0 || pid == known) return;
  kill(pid, SIGTERM);
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) Fail("waiting for the service process");
  }
  measurement->service_cpu = CpuSeconds(usage);
  measurement->service_peak_kib = usage.ru_maxrss;
  measurement->cpu += measurement->service_cpu;
}

// Watches, from its own thread, the files in a folder for blocks allocated past their end
// (fallocate keeping the size), as the file system itself reports them.
class ReservationWatch {
 public:
  explicit ReservationWatch(std::string directory)
      : directory_(std::move(directory)), thread_([this] { Run(); }) {}
  ~ReservationWatch() {
    stop_ = true;
    thread_.join();
  }
  bool seen() const { return seen_; }

 private:
  // More than a file system's own metadata blocks could ever make.
  static constexpr std::uint64_t kPastTheEnd = kMebibyte;

  void Run() {
    while (!stop_ && !seen_) {
      std::error_code error;
      for (const auto& entry : std::filesystem::directory_iterator(directory_, error)) {
        struct stat status {};
        if (lstat(entry.path().c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
        const std::uint64_t allocated = static_cast<std::uint64_t>(status.st_blocks) * 512;
        if (allocated > static_cast<std::uint64_t>(status.st_size) + kPastTheEnd) seen_ = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  const std::string directory_;
  std::atomic<bool> stop_ = false;
  std::atomic<bool> seen_ = false;
  std::thread thread_;
};

// One download by a client process (`program` --service), the service it starts included.
// `alone`: the service cannot run, so the client transfers by itself.
Measurement MeasureService(const std::string& program, const std::string& url,
                           const std::string& file, const std::string& state_home,
                           const std::string& service, bool alone) {
  setenv("XDG_STATE_HOME", state_home.c_str(), 1);
  setenv("QUILLORY_SERVICE_PROGRAM", alone ? "/nonexistent/quillory-service" : service.c_str(), 1);
  const pid_t known = LastStartedService(state_home);
  char output_name[] = "/tmp/throughput-bench-XXXXXX";
  const int output = mkstemp(output_name);
  if (output < 0) Fail("cannot make a temporary file");
  unlink(output_name);
  double process_cpu = 0;
  bool reserved_ahead = false;
  {
    ReservationWatch watch(file.substr(0, file.rfind('/')));
    RunToEnd({program, "--service", url, file}, &process_cpu, output);
    reserved_ahead = watch.seen();
  }
  std::string line(256, '\0');
  const ssize_t got = pread(output, line.data(), line.size() - 1, 0);
  close(output);
  Measurement measurement;
  if (got <= 0 || std::sscanf(line.c_str(), "%lf %lf %ld %ld %ld", &measurement.wall,
                              &measurement.cpu, &measurement.peak_kib, &measurement.peak_before_kib,
                              &measurement.private_kib) != 5) {
    Fail("no figures from the client's process");
  }
  measurement.reserved_ahead = reserved_ahead;
  EndService(state_home, known, &measurement);
  if (alone && measurement.service_peak_kib != 0) Fail("a service ran where none can");
  return measurement;
}

// One `quillory-jobs get --quiet URL FILE`, start to exit (the file durable and in place),
// with the service it starts: wall time of the command, CPU time of both.
Measurement MeasureJobs(const std::string& jobs, const std::string& url, const std::string& file,
                        const std::string& state_home, const std::string& service) {
  setenv("XDG_STATE_HOME", state_home.c_str(), 1);
  setenv("QUILLORY_SERVICE_PROGRAM", service.c_str(), 1);
  const pid_t known = LastStartedService(state_home);
  Measurement measurement;
  bool reserved_ahead = false;
  {
    ReservationWatch watch(file.substr(0, file.rfind('/')));
    const Clock::time_point start = Clock::now();
    RunToEnd({jobs, "get", "--quiet", url, file}, &measurement.cpu);
    measurement.wall = SecondsBetween(start, Clock::now());
    reserved_ahead = watch.seen();
  }
  measurement.reserved_ahead = reserved_ahead;
  EndService(state_home, known, &measurement);
  return measurement;
}

// Same size and the same bytes in a few places, spread over the file.
void CheckCopy(const std::string& source, const std::string& copy, std::uint64_t size) {
  if (ReadFileRange(copy, size, 1).size() != 0 || ReadFileRange(copy, size - 1, 1).size() != 1) {
    Fail(copy + " does not have the size of " + source);
  }
  for (std::uint64_t offset : {std::uint64_t{0}, size / 3, size / 2, size - 4096}) {
    if (ReadFileRange(copy, offset, 4096) != ReadFileRange(source, offset, 4096)) {
      Fail(copy + " differs from " + source);
    }
  }
}

void MakeSource(const std::string& path, std::uint64_t size) {
  std::string block = RandomContent(kBlockBytes, 1234);
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) Fail("cannot create " + path);
  for (std::uint64_t offset = 0; offset < size; offset += block.size()) {
    // Each block differs from the one before, so no two stretches of the file are alike.
    std::memcpy(block.data(), &offset, sizeof offset);
    const size_t length = static_cast<size_t>(std::min<std::uint64_t>(block.size(), size - offset));
    if (pwrite(fd, block.data(), length, static_cast<off_t>(offset)) !=
        static_cast<ssize_t>(length)) {
      Fail("cannot write " + path);
    }
  }
  // On disk before the first round, so that no round shares the disk with its writeback.
  if (fsync(fd) != 0) Fail("cannot flush " + path);
  close(fd);
}

// "64M,1G,4G": sizes in MiB (M) or GiB (G).
std::vector<std::uint64_t> ParseSizes(const std::string& text) {
  std::vector<std::uint64_t> sizes;
  std::stringstream list(text);
  std::string item;
  while (std::getline(list, item, ',')) {
    char* unit = nullptr;
    const unsigned long long count = std::strtoull(item.c_str(), &unit, 10);
    if (count == 0 || unit == nullptr ||
        (std::strcmp(unit, "M") != 0 && std::strcmp(unit, "G") != 0)) {
      Fail("a size is a count of M or G: " + item);
    }
    sizes.push_back(count * (*unit == 'M' ? kMebibyte : kGibibyte));
  }
  return sizes;
}

std::string SizeText(std::uint64_t size) {
  return size % kGibibyte == 0 ? std::to_string(size / kGibibyte) + " GiB"
                               : std::to_string(size / kMebibyte) + " MiB";
}

// The kind of file system the downloads are written to, as its users name it.
std::string FileSystemName(const std::string& directory) {
  struct statfs status {};
  if (statfs(directory.c_str(), &status) != 0) return "unknown";
  switch (static_cast<unsigned long>(status.f_type)) {
    case 0xEF53:
      return "ext4";
    case 0x01021994:
      return "tmpfs";
    case 0x58465342:
      return "xfs";
    case 0x9123683E:
      return "btrfs";
    case 0x6969:
      return "nfs";
    default: {
      char hex[32];
      std::snprintf(hex, sizeof hex, "0x%lx", static_cast<unsigned long>(status.f_type));
      return hex;
    }
  }
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// CPU (client and service together) against curl's, at 1 GiB and more; peak resident memory.
constexpr double kCpuGoal = 0.35;
constexpr long kClientPeakGoalKib = 12 * 1024;
constexpr long kServicePeakGoalKib = 13 * 1024;

// quillory-jobs get against curl + sync, at 1 GiB and more: wall and CPU (command and service).
constexpr double kJobsWallGoal = 0.6;
constexpr double kJobsCpuGoal = 0.55;

enum Contender { kCurl, kService, kAlone, kJobs, kBaseline };
constexpr const char* kContenderNames[] = {"curl", "service", "alone", "jobs", "baseline"};

// The figures of one contender at one size, one entry per round.
struct Series {
  std::vector<double> cpu_per_gib;
  std::vector<double> wall;
  std::vector<double> service_cpu_per_gib;
  Measurement peaks;  // the largest of each memory figure
  int reserved_ahead_rounds = 0;
};

// The service program built with the benchmark program `program`: beside its folder.
std::string ServiceBeside(const std::string& program) {
  std::error_code error;
  const std::string path = std::filesystem::canonical(program, error).string();
  const std::string service = path.substr(0, path.rfind('/')) + "/../quillory-service";
  if (error || access(service.c_str(), X_OK) != 0) Fail("no service program beside " + program);
  return service;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--service") == 0) return RunService(argv[2], argv[3]);

  std::vector<std::uint64_t> sizes = {64 * kMebibyte, kGibibyte, 4 * kGibibyte};
  int rounds = 3;
  std::string baseline;
  const char* base = std::getenv("TMPDIR");
  std::string directory = base != nullptr && *base != '\0' ? base : "/tmp";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--sizes") == 0) {
      sizes = ParseSizes(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--rounds") == 0) {
      rounds = std::atoi(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--directory") == 0) {
      directory = argv[i + 1];
    } else if (std::strcmp(argv[i], "--baseline") == 0) {
      baseline = argv[i + 1];
    } else {
      Fail(std::string("unknown option ") + argv[i]);
    }
  }
  if (sizes.empty() || rounds < 1) Fail("nothing to measure");
  setenv("TMPDIR", directory.c_str(), 1);
  // The services that the clients start are detached; they come back to this process.
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) Fail("cannot become the services' subreaper");
  const std::string service = ServiceBeside("/proc/self/exe");
  // The baseline's clients start the baseline's own service, which is where its transfers run.
  const std::string baseline_service = baseline.empty() ? std::string() : ServiceBeside(baseline);

  TemporaryDirectory served;
  TemporaryDirectory downloads;
  TemporaryDirectory state_home;
  // A socket directory of its own, so that the user's own service is left alone; and no idle
  // exit in the middle of a round.
  TemporaryDirectory runtime_home;
  setenv("XDG_RUNTIME_DIR", runtime_home.path().c_str(), 1);
  setenv("QUILLORY_SERVICE_IDLE_SECONDS", "3600", 1);
  std::unique_ptr<NginxServer> nginx = NginxServer::Start(served.path());
  if (nginx == nullptr) Fail("nginx did not start");
  const std::string self = "/proc/self/exe";
  const std::string jobs = service.substr(0, service.rfind('/')) + "/quillory-jobs";
  std::vector<Contender> contenders = {kCurl, kService, kAlone};
  if (access(jobs.c_str(), X_OK) == 0) contenders.push_back(kJobs);
  if (!baseline.empty()) contenders.push_back(kBaseline);

  std::printf("downloads written to %s (%s)\n", directory.c_str(),
              FileSystemName(downloads.path()).c_str());
  std::printf("%-8s %-5s %-8s %8s %8s %8s %10s %12s %12s %11s %12s %8s\n", "size", "round", "who",
              "wall s", "cpu s", "cpu/GiB", "peak KiB", "at Resume", "own data", "service s",
              "service KiB", "reserved");
  bool goals_met = true;
  std::vector<double> service_cpu_per_gib_at;  // the median at each size, in order
  for (std::uint64_t size : sizes) {
    const std::string size_text = SizeText(size);
    const double gibibytes = static_cast<double>(size) / kGibibyte;
    const std::string name = std::to_string(size) + ".bin";
    const std::string source = served.Join(name);
    MakeSource(source, size);
    const std::string url = nginx->Url("/" + name);
    const std::string target = downloads.Join(name);
    std::vector<Series> series(kBaseline + 1);  // by contender
    for (int round = 0; round < rounds; ++round) {
      for (std::size_t turn = 0; turn < contenders.size(); ++turn) {
        const Contender who = contenders[(round + turn) % contenders.size()];
        const Measurement m =
            who == kCurl ? MeasureCurl(url, target)
            : who == kJobs
                ? MeasureJobs(jobs, url, target, state_home.path(), service)
                : MeasureService(who == kBaseline ? baseline : self, url, target, state_home.path(),
                                 who == kBaseline ? baseline_service : service, who == kAlone);
        CheckCopy(source, target, size);
        unlink(target.c_str());
        Series& figures = series[who];
        figures.cpu_per_gib.push_back(m.cpu / gibibytes);
        figures.service_cpu_per_gib.push_back(m.service_cpu / gibibytes);
        figures.wall.push_back(m.wall);
        figures.peaks.peak_kib = std::max(figures.peaks.peak_kib, m.peak_kib);
        figures.peaks.peak_before_kib = std::max(figures.peaks.peak_before_kib, m.peak_before_kib);
        figures.peaks.private_kib = std::max(figures.peaks.private_kib, m.private_kib);
        figures.peaks.service_peak_kib =
            std::max(figures.peaks.service_peak_kib, m.service_peak_kib);
        if (m.reserved_ahead) ++figures.reserved_ahead_rounds;
        std::printf("%-8s %-5d %-8s %8.2f %8.2f %8.2f", size_text.c_str(), round + 1,
                    kContenderNames[who], m.wall, m.cpu, m.cpu / gibibytes);
        if (who != kCurl) {
          std::printf(" %10ld %12ld %12ld %11.2f %12ld %8s", m.peak_kib, m.peak_before_kib,
                      m.private_kib, m.service_cpu, m.service_peak_kib,
                      m.reserved_ahead ? "yes" : "no");
        }
        std::printf("\n");
        std::fflush(stdout);
      }
    }
    unlink(source.c_str());

    const double curl_cpu = Median(series[kCurl].cpu_per_gib);
    const double curl_wall = Median(series[kCurl].wall);
    for (Contender who : contenders) {
      if (who == kCurl) continue;
      const Series& figures = series[who];
      const double cpu = Median(figures.cpu_per_gib);
      const double wall = Median(figures.wall);
      std::printf(
          "%s %s: median %.3f CPU-s/GiB (%.2fx of curl's %.3f; the service's part %.3f), wall "
          "%.2f s (%.2fx of curl+sync), client peak %.1f MiB (%.1f MiB before Resume, %.1f MiB "
          "of own data), service peak %.1f MiB\n",
          size_text.c_str(), kContenderNames[who], cpu, cpu / curl_cpu, curl_cpu,
          Median(figures.service_cpu_per_gib), wall, wall / curl_wall,
          static_cast<double>(figures.peaks.peak_kib) / 1024,
          static_cast<double>(figures.peaks.peak_before_kib) / 1024,
          static_cast<double>(figures.peaks.private_kib) / 1024,
          static_cast<double>(figures.peaks.service_peak_kib) / 1024);
      std::printf(
          "%s %s: write path %s in %d of %d rounds\n", size_text.c_str(), kContenderNames[who],
          figures.reserved_ahead_rounds > 0
              ? "blocks reserved ahead of the data"
              : "without blocks reserved ahead (the fallback: allocated as written)",
          figures.reserved_ahead_rounds > 0 ? figures.reserved_ahead_rounds : rounds, rounds);
    }
    const Series& ours = series[kService];
    const double cpu_ratio = Median(ours.cpu_per_gib) / curl_cpu;
    service_cpu_per_gib_at.push_back(Median(ours.cpu_per_gib));
    // The CPU goal holds for sizes of a GiB and more: below, the start of a download weighs.
    const bool cpu_judged = size >= kGibibyte;
    const bool cpu_met = !cpu_judged || cpu_ratio <= kCpuGoal;
    const char* cpu_verdict = !cpu_judged ? "not judged below 1 GiB" : cpu_met ? "met" : "missed";
    const bool memory_met = ours.peaks.peak_kib <= kClientPeakGoalKib &&
                            ours.peaks.service_peak_kib <= kServicePeakGoalKib;
    // Durable completion no slower than a client transferring by itself, nor than the
    // baseline's when there is one.
    const double wall = Median(ours.wall);
    bool wall_met = wall <= Median(series[kAlone].wall);
    if (!baseline.empty()) wall_met = wall_met && wall <= Median(series[kBaseline].wall);
    std::printf(
        "%s goals: CPU <= %.2fx curl's %s, client peak <= %ld MiB and service peak <= %ld MiB %s, "
        "wall <= alone's%s %s\n",
        size_text.c_str(), kCpuGoal, cpu_verdict, kClientPeakGoalKib / 1024,
        kServicePeakGoalKib / 1024, memory_met ? "met" : "missed",
        baseline.empty() ? "" : " and baseline's", wall_met ? "met" : "missed");
    goals_met = goals_met && cpu_met && memory_met && wall_met;
    if (std::find(contenders.begin(), contenders.end(), kJobs) != contenders.end() && cpu_judged) {
      const double jobs_wall = Median(series[kJobs].wall) / curl_wall;
      const double jobs_cpu = Median(series[kJobs].cpu_per_gib) / curl_cpu;
      const bool jobs_met = jobs_wall <= kJobsWallGoal && jobs_cpu <= kJobsCpuGoal;
      std::printf(
          "%s goals of quillory-jobs get: wall %.2fx curl+sync (<= %.2fx), CPU %.2fx "
          "curl's (<= %.2fx) %s\n",
          size_text.c_str(), jobs_wall, kJobsWallGoal, jobs_cpu, kJobsCpuGoal,
          jobs_met ? "met" : "missed");
      goals_met = goals_met && jobs_met;
    }
  }
  // CPU per GiB stays flat as the file grows: the largest size against 1 GiB.
  const auto one = std::find(sizes.begin(), sizes.end(), kGibibyte);
  if (one != sizes.end() && sizes.back() > kGibibyte) {
    const double at_one = service_cpu_per_gib_at[static_cast<std::size_t>(one - sizes.begin())];
    const double growth = service_cpu_per_gib_at.back() / at_one;
    const bool flat = growth <= 1.15;
    std::printf("CPU per GiB at %s: %.2fx of that at 1 GiB (goal <= 1.15) %s\n",
                SizeText(sizes.back()).c_str(), growth, flat ? "met" : "missed");
    goals_met = goals_met && flat;
  }
  std::printf("%s\n", goals_met ? "all goals met" : "some goals missed");
  return 0;
}
