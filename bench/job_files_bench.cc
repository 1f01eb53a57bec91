// One job with many files: adding them, and reading them back as a listing does.
//
//   job_files_bench [FILES ...]        default: 1000 10000
//
// For each count, in a queue of its own (a temporary XDG_STATE_HOME): a job gets that many
// files of one file:// source, one AddFile each, and a second job as many in one AddFileSet.
// Then the first job's files are read back the way a listing reads them: EnumFiles, and for
// each file GetRemoteName, GetLocalName and GetProgress, and the job's GetProgress. Nothing is
// transferred. The times are given in all and per file; the per-file cost should stay flat as
// the count grows.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/bits.h"
#include "platform/com/runtime.h"
#include "platform/com/task_memory.h"

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The benchmark's own paths are ASCII, so widening each byte is enough.
std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

[[noreturn]] void Fail(const std::string& what, HRESULT result) {
  std::fprintf(stderr, "job_files_bench: %s (0x%08X)\n", what.c_str(),
               static_cast<unsigned>(result));
  std::exit(1);
}

void Check(HRESULT result, const std::string& what) {
  if (FAILED(result)) Fail(what, result);
}

IBackgroundCopyJob* NewJob(IBackgroundCopyManager* manager) {
  GUID id;
  IBackgroundCopyJob* job = nullptr;
  Check(manager->CreateJob(u"files", BG_JOB_TYPE_DOWNLOAD, &id, &job), "creating a job");
  return job;
}

// Every file's names and progress, and the job's progress; the number of files read.
ULONG ReadBack(IBackgroundCopyJob* job) {
  IEnumBackgroundCopyFiles* files = nullptr;
  Check(job->EnumFiles(&files), "enumerating the files");
  ULONG read = 0;
  IBackgroundCopyFile* file = nullptr;
  while (files->Next(1, &file, nullptr) == S_OK) {
    LPWSTR text = nullptr;
    Check(file->GetRemoteName(&text), "reading a remote name");
    CoTaskMemFree(text);
    Check(file->GetLocalName(&text), "reading a local name");
    CoTaskMemFree(text);
    BG_FILE_PROGRESS progress;
    Check(file->GetProgress(&progress), "reading a file's progress");
    file->Release();
    ++read;
  }
  files->Release();
  BG_JOB_PROGRESS progress;
  Check(job->GetProgress(&progress), "reading the job's progress");
  if (progress.FilesTotal != read) Fail("the job's progress counts other files", E_FAIL);
  return read;
}

void Measure(long count) {
  std::filesystem::path base = std::filesystem::temp_directory_path() /
                               ("quillory-job-files-bench-" + std::to_string(getpid()));
  std::filesystem::remove_all(base);
  std::filesystem::create_directories(base / "state");
  std::filesystem::create_directories(base / "files");
  setenv("XDG_STATE_HOME", (base / "state").c_str(), 1);
  std::string source = (base / "source.bin").string();
  std::ofstream(source) << "x";
  std::u16string url = Wide("file://" + source);
  std::vector<std::u16string> locals;
  for (long i = 0; i < count; ++i) {
    locals.push_back(Wide((base / "files" / (std::to_string(i) + ".bin")).string()));
  }

  IBackgroundCopyManager* manager = nullptr;
  Check(CoCreateInstance(CLSID_BackgroundCopyManager, nullptr, CLSCTX_ALL,
                         IID_IBackgroundCopyManager, reinterpret_cast<void**>(&manager)),
        "connecting to the service");
  IBackgroundCopyJob* one_by_one = NewJob(manager);
  Clock::time_point start = Clock::now();
  for (long i = 0; i < count; ++i) {
    Check(one_by_one->AddFile(url.c_str(), locals[i].c_str()), "adding a file");
  }
  double add = SecondsSince(start);

  IBackgroundCopyJob* in_one_set = NewJob(manager);
  std::vector<BG_FILE_INFO> set;
  for (long i = 0; i < count; ++i) {
    set.push_back({const_cast<LPWSTR>(url.c_str()), const_cast<LPWSTR>(locals[i].c_str())});
  }
  start = Clock::now();
  Check(in_one_set->AddFileSet(static_cast<ULONG>(count), set.data()), "adding the file set");
  double add_set = SecondsSince(start);

  start = Clock::now();
  if (ReadBack(one_by_one) != static_cast<ULONG>(count)) Fail("files went missing", E_FAIL);
  double read = SecondsSince(start);

  std::printf("%9ld  %10.3f  %12.1f  %10.3f  %12.1f  %10.3f  %12.1f\n", count, add,
              add / count * 1e6, add_set, add_set / count * 1e6, read, read / count * 1e6);
  std::fflush(stdout);
  Check(one_by_one->Cancel(), "cancelling");
  Check(in_one_set->Cancel(), "cancelling");
  one_by_one->Release();
  in_one_set->Release();
  manager->Release();
  std::filesystem::remove_all(base);
}

}  // namespace

int main(int argc, char* argv[]) {
  std::vector<long> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(std::atol(argv[i]));
  if (counts.empty()) counts = {1000, 10000};
  if (FAILED(CoInitialize(nullptr))) Fail("starting COM", E_FAIL);
  std::printf("%9s  %10s  %12s  %10s  %12s  %10s  %12s\n", "files", "add s", "per file us", "set s",
              "per file us", "read s", "per file us");
  for (long count : counts) {
    if (count <= 0) Fail("file counts must be positive", E_INVALIDARG);
    Measure(count);
  }
  CoUninitialize();
  return 0;
}
