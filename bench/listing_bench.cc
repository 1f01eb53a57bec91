// The listing path over a queue of one-file jobs, timed whole.
//
//   listing_bench [JOBS ...]        default: 1000 10000 100000
//
// For each count: a state directory of its own (XDG_STATE_HOME) holding a fresh queue; a child
// process fills it with that many jobs through the service's interfaces (CreateJob and AddFile
// of one file:// source, never resumed, none named like the sample job, so the listing cancels
// nothing and every count can be listed again). A count past the per-user limit cannot be
// made that way, since the service refuses the job past it: such a queue is written straight
// into the store, jobs of the same form, as a foreign or damaged store would hold them. Then
// two measurements, each in a fresh process that finds the queue as a later run would:
//   listing  the job list built from EnumJobs and RunListingPath over it, in-process, its lines
//            written to a file;
//   run      the Quillory program itself, start to exit, its output written to a file;
//   walk     what a job listing client does through the interfaces alone: EnumJobs, then Next
//            one job at a time, each job's display name, state, progress, files (EnumFiles, and
//            each file's names and progress) and, in an error state, its error's
//            description; every job let go before the next, nothing kept;
//   table    `quillory-jobs list`, start to exit, the table fitted to 80 columns;
//   json     `quillory-jobs list --json`, start to exit, each job written as it is read.
// Each checks that every job was listed (two lines per job, one job a line for the walk and
// the table, an id per job for the JSON; past the limit, the limit's worth) and prints the
// time in all and per job, and the process's peak resident memory. The fill's own time is
// shown too, for scale.
//
// Internal modes, run by the program itself in its children:
//   listing_bench --fill COUNT DIRECTORY
//   listing_bench --fill-store COUNT DIRECTORY
//   listing_bench --list
//   listing_bench --walk
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bits/handles.h"
#include "platform/bits.h"
#include "platform/com/runtime.h"
#include "platform/com/task_memory.h"
#include "platform/win32/types.h"
#include "service/jobs/transfer_service.h"
#include "service/store/job_record.h"
#include "service/store/job_store.h"
#include "service/store/sqlite_job_store.h"
#include "service/store/store_directory.h"
#include "tool/listing_path.h"

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The benchmark's own paths and names are ASCII, so widening each byte is enough.
std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

[[noreturn]] void Fail(const std::string& what, HRESULT result = S_OK) {
  std::fprintf(stderr, "listing_bench: %s (0x%08X)\n", what.c_str(), static_cast<unsigned>(result));
  std::exit(1);
}

void Connect(BITS::CManager& manager) {
  HRESULT result = CoCreateInstance(CLSID_BackgroundCopyManager, nullptr, CLSCTX_ALL,
                                    IID_IBackgroundCopyManager, manager.ReceiveUntyped());
  if (FAILED(result)) Fail("connecting to the service", result);
}

// Child: `count` jobs of one file each, all of the same source, each into its own local file.
int Fill(long count, const std::string& directory) {
  std::string source = directory + "/source.bin";
  std::ofstream(source) << "x";
  std::filesystem::create_directories(directory + "/files");
  std::u16string url = Wide("file://" + source);
  if (FAILED(CoInitialize(nullptr))) Fail("starting COM");
  {
    BITS::CManager manager;
    Connect(manager);
    for (long i = 0; i < count; ++i) {
      BITS::CJob job;
      GUID id;
      std::u16string name = Wide("Benchmark job " + std::to_string(i));
      HRESULT result = manager->CreateJob(name.c_str(), BG_JOB_TYPE_DOWNLOAD, &id, job.Receive());
      if (FAILED(result)) Fail("creating job " + std::to_string(i), result);
      std::u16string local = Wide(directory + "/files/" + std::to_string(i) + ".bin");
      result = job->AddFile(url.c_str(), local.c_str());
      if (FAILED(result)) Fail("adding the file of job " + std::to_string(i), result);
    }
  }
  CoUninitialize();
  return 0;
}

// Child: `count` jobs as Fill makes them, written into the store in one transaction, past
// the limit that CreateJob keeps.
int FillStore(long count, const std::string& directory) {
  std::string source = directory + "/source.bin";
  std::ofstream(source) << "x";
  std::filesystem::create_directories(directory + "/files");
  std::string store_file;
  std::string why;
  HRESULT result = PrepareStoreDirectory(&store_file, &why);
  if (FAILED(result)) Fail("preparing the store directory", result);
  std::unique_ptr<JobStore> store;
  result = OpenSqliteJobStore(store_file, &store);
  if (FAILED(result)) Fail("opening the store", result);
  const std::uint64_t created = 133'000'000'000'000'000ULL;  // a FILETIME of 2022
  result = store->Write([&]() -> HRESULT {
    for (long i = 0; i < count; ++i) {
      JobRecord job;
      job.id.Data1 = static_cast<std::uint32_t>(i);
      job.id.Data2 = static_cast<std::uint16_t>(i >> 32);
      job.id.Data3 = 0x4000;
      job.id.Data4[0] = 0x80;
      job.display_name = Wide("Benchmark job " + std::to_string(i));
      job.owner = u"benchmark";
      job.creation_time = job.modification_time = created + static_cast<std::uint64_t>(i);
      job.file_count = 1;
      if (HRESULT hr = store->InsertJob(job); FAILED(hr)) return hr;
      FileRecord file;
      file.remote_name = Wide("file://" + source);
      file.local_name = Wide(directory + "/files/" + std::to_string(i) + ".bin");
      if (HRESULT hr = store->InsertFile(job.id, file); FAILED(hr)) return hr;
    }
    return S_OK;
  });
  if (FAILED(result)) Fail("writing the jobs into the store", result);
  return 0;
}

// Child: the listing, timed from EnumJobs to the last line, writing to standard output
// (a file of the parent's). The time goes to standard error as one number of seconds.
int List() {
  if (FAILED(CoInitialize(nullptr))) Fail("starting COM");
  double seconds = 0;
  {
    BITS::CManager manager;
    Connect(manager);
    Clock::time_point start = Clock::now();
    BITS::CJobList jobs;
    {
      BITS::CHandle<IEnumBackgroundCopyJobs> enumerator;
      HRESULT result = manager->EnumJobs(0, enumerator.Receive());
      if (FAILED(result)) Fail("enumerating the jobs", result);
      result = jobs.FillFrom(enumerator.get());
      if (FAILED(result)) Fail("holding the job list", result);
    }
    RunListingPath(manager, jobs);
    std::fflush(stdout);
    seconds = SecondsSince(start);
  }
  CoUninitialize();
  std::fprintf(stderr, "%.6f\n", seconds);
  return 0;
}

// Frees a text the service handed out.
void Free(LPWSTR text) { CoTaskMemFree(text); }

// Reads what a listing shows of one job, through the interfaces only; false when a call failed.
bool ReadJob(IBackgroundCopyJob* job) {
  LPWSTR name = nullptr;
  if (FAILED(job->GetDisplayName(&name))) return false;
  Free(name);
  BG_JOB_STATE state;
  BG_JOB_PROGRESS progress;
  if (FAILED(job->GetState(&state)) || FAILED(job->GetProgress(&progress))) return false;
  IEnumBackgroundCopyFiles* files = nullptr;
  if (FAILED(job->EnumFiles(&files))) return false;
  bool read = true;
  for (;;) {
    IBackgroundCopyFile* file = nullptr;
    ULONG fetched = 0;
    if (files->Next(1, &file, &fetched) != S_OK || fetched != 1) break;
    LPWSTR remote = nullptr, local = nullptr;
    BG_FILE_PROGRESS file_progress;
    read = read && SUCCEEDED(file->GetRemoteName(&remote)) &&
           SUCCEEDED(file->GetLocalName(&local)) && SUCCEEDED(file->GetProgress(&file_progress));
    Free(remote);
    Free(local);
    file->Release();
  }
  files->Release();
  if (state == BG_JOB_STATE_ERROR || state == BG_JOB_STATE_TRANSIENT_ERROR) {
    IBackgroundCopyError* error = nullptr;
    LPWSTR description = nullptr;
    read = read && SUCCEEDED(job->GetError(&error)) &&
           SUCCEEDED(error->GetErrorDescription(0x0400, &description));
    Free(description);
    if (error != nullptr) error->Release();
  }
  return read;
}

// Child: the walk through the interfaces, timed from EnumJobs to the last job let go; one
// line per job to standard output, the time to standard error.
int Walk() {
  if (FAILED(CoInitialize(nullptr))) Fail("starting COM");
  double seconds = 0;
  long listed = 0;
  {
    BITS::CManager manager;
    Connect(manager);
    Clock::time_point start = Clock::now();
    IEnumBackgroundCopyJobs* jobs = nullptr;
    HRESULT result = manager->EnumJobs(0, &jobs);
    if (FAILED(result)) Fail("enumerating the jobs", result);
    for (;;) {
      IBackgroundCopyJob* job = nullptr;
      ULONG fetched = 0;
      result = jobs->Next(1, &job, &fetched);
      if (FAILED(result)) Fail("handing out a job", result);
      if (fetched != 1) break;
      if (!ReadJob(job)) Fail("reading job " + std::to_string(listed));
      job->Release();
      ++listed;
    }
    jobs->Release();
    seconds = SecondsSince(start);
  }
  CoUninitialize();
  for (long i = 0; i < listed; ++i) std::fputs("job\n", stdout);
  std::fprintf(stderr, "%.6f\n", seconds);
  return 0;
}

// Runs `argv` with XDG_STATE_HOME and HOME set to `state`, its standard output into
// `output_path` and its standard error into `error_path`; returns after it has ended, with
// its peak resident memory in MiB.
double RunChild(const std::vector<std::string>& argv, const std::string& state,
                const std::string& output_path, const std::string& error_path) {
  pid_t pid = fork();
  if (pid < 0) Fail("fork");
  if (pid == 0) {
    setenv("XDG_STATE_HOME", state.c_str(), 1);
    setenv("HOME", state.c_str(), 1);
    int output = open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int error = open(error_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (output < 0 || error < 0 || dup2(output, 1) < 0 || dup2(error, 2) < 0) _exit(127);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::ifstream error(error_path);
    std::string line;
    while (std::getline(error, line)) std::fprintf(stderr, "  %s\n", line.c_str());
    Fail(argv[0] + " " + (argv.size() > 1 ? argv[1] : "") + " did not succeed");
  }
  return static_cast<double>(usage.ru_maxrss) / 1024;  // ru_maxrss is in KiB
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The lines of a listing of `count` jobs: the run's two, "Enumerating Jobs", two per job.
void CheckListed(const std::string& output, long count, long leading_lines, const char* what) {
  long lines = 0;
  for (char c : output) lines += c == '\n';
  if (lines != leading_lines + 1 + 2 * count) {
    Fail(std::string(what) + " wrote " + std::to_string(lines) + " lines for " +
         std::to_string(count) + " jobs");
  }
}

void Measure(const std::string& self, long count) {
  std::filesystem::path base = std::filesystem::temp_directory_path() /
                               ("quillory-listing-bench-" + std::to_string(getpid()));
  std::filesystem::remove_all(base);
  std::filesystem::create_directories(base / "state");
  std::string state = (base / "state").string();
  std::string output = (base / "output.txt").string();
  std::string error = (base / "error.txt").string();

  const long limit = ServiceLimits().jobs_per_user;
  const char* fill_mode = count > limit ? "--fill-store" : "--fill";
  Clock::time_point start = Clock::now();
  RunChild({self, fill_mode, std::to_string(count), base.string()}, state, output, error);
  double fill = SecondsSince(start);

  const long listed = std::min(count, limit);
  double listing_peak = RunChild({self, "--list"}, state, output, error);
  double listing = std::strtod(ReadFile(error).c_str(), nullptr);
  CheckListed(ReadFile(output), listed, 0, "the listing");

  start = Clock::now();
  double run_peak =
      RunChild({QUILLORY_BINARY, "file:///nonexistent", (base / "unused.bin").string()}, state,
               output, error);
  double run = SecondsSince(start);
  CheckListed(ReadFile(output), listed, 2, "Quillory");
  if (std::filesystem::exists(base / "unused.bin")) Fail("the listing run wrote the local file");

  double walk_peak = RunChild({self, "--walk"}, state, output, error);
  double walk = std::strtod(ReadFile(error).c_str(), nullptr);
  if (static_cast<long>(ReadFile(output).size()) != listed * 4) Fail("the walk missed jobs");

  start = Clock::now();
  const double table_peak = RunChild({QUILLORY_JOBS_BINARY, "list"}, state, output, error);
  const double table = SecondsSince(start);
  const std::string table_text = ReadFile(output);
  if (std::count(table_text.begin(), table_text.end(), '\n') != listed + 1) {
    Fail("quillory-jobs list did not list every job");
  }
  start = Clock::now();
  const double json_peak = RunChild({QUILLORY_JOBS_BINARY, "list", "--json"}, state, output, error);
  const double json = SecondsSince(start);
  const std::string json_text = ReadFile(output);
  long ids = 0;
  for (std::size_t at = 0; (at = json_text.find("\"id\":", at)) != std::string::npos; ++at) ++ids;
  if (ids != listed) Fail("quillory-jobs list --json did not list every job");

  std::printf(
      "%9ld  %9ld  %10.2f  %10.3f  %10.2f  %10.1f  %10.3f  %10.2f  %10.1f  %10.3f  %10.2f  %10.1f"
      "  %10.3f  %10.2f  %10.1f  %10.3f  %10.2f  %10.1f\n",
      count, listed, fill, listing, listing / listed * 1e6, listing_peak, run, run / listed * 1e6,
      run_peak, walk, walk / listed * 1e6, walk_peak, table, table / listed * 1e6, table_peak, json,
      json / listed * 1e6, json_peak);
  std::fflush(stdout);
  std::filesystem::remove_all(base);
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc == 4 && std::string(argv[1]) == "--fill") return Fill(std::atol(argv[2]), argv[3]);
  if (argc == 4 && std::string(argv[1]) == "--fill-store") {
    return FillStore(std::atol(argv[2]), argv[3]);
  }
  if (argc == 2 && std::string(argv[1]) == "--list") return List();
  if (argc == 2 && std::string(argv[1]) == "--walk") return Walk();

  std::vector<long> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(std::atol(argv[i]));
  if (counts.empty()) counts = {1000, 10000, 100000};
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();

  std::printf(
      "%9s  %9s  %10s  %10s  %10s  %10s  %10s  %10s  %10s  %10s  %10s  %10s  %10s  %10s  %10s  "
      "%10s  %10s  %10s\n",
      "jobs", "listed", "fill s", "listing s", "per job us", "peak MiB", "run s", "per job us",
      "peak MiB", "walk s", "per job us", "peak MiB", "table s", "per job us", "peak MiB", "json s",
      "per job us", "peak MiB");
  for (long count : counts) {
    if (count <= 0) Fail("job counts must be positive");
    Measure(self, count);
  }
  return 0;
}
