// A client of the transfer service in a process of its own, for the tests that need a second
// process of the same user. It works on the store of its XDG_STATE_HOME, as the test does.
//
//   service_client [--read-only DIRECTORY] [--after FILE] COMMAND ARGUMENTS...
//
//   create NAME DESCRIPTION URL LOCAL [PRIORITY]
//       a new job with one file, of PRIORITY (foreground, high, normal or low; normal when
//       not given); prints "job ID" (job_id_text.h); when the manager refuses to create it,
//       prints "refused CODE" and "error-description TEXT" (the manager's text)
//   resume ID...
//       resumes the jobs one after another and prints "resume RESULT" for each
//   notify URL LOCAL PROGRAM PARAMETERS
//       a new job with one file whose notify command line is PROGRAM and PARAMETERS; resumes
//       it and prints "job ID" and "resume RESULT", then ends: the full URL reaches the
//       service only in the credentials message
//   show ID
//       prints "state N", "name TEXT", "description TEXT", "file REMOTE LOCAL" for each file,
//       "error-description TEXT" when the job has an error, then "end"
//   watch ID [resume]
//       prints "pid N"; with "resume", resumes the job and prints "resume RESULT"; then prints
//       "state N" whenever the job's state changes, and on a move into an error state
//       "error CONTEXT CODE" after it; ends when its standard input closes
//   exit-while-telling COUNT URL DIRECTORY
//       creates COUNT jobs, each of the one file URL into DIRECTORY, with a callback on this
//       thread, and resumes them; as soon as the first is told transferred, while the service
//       thread is still telling the others, it lets go of everything and ends
//
// --read-only makes DIRECTORY a read-only view of itself, in a mount namespace of this process
// alone; it exits with 77 when the system does not allow that (no privilege). --after waits
// (30 seconds at most, else exit status 3) until FILE exists before it starts, so that many
// clients started one after another begin at once.
// Results and codes are printed as 8 hex digits. Exit status: 0 when the command ran, 1 when
// a call failed (the reason on standard error), 2 for a wrong command line.
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/bits.h"
#include "platform/com/runtime.h"
#include "platform/com/task_memory.h"
#include "platform/win32/sleep.h"
#include "service/text/wide_text.h"
#include "tests/service/job_id_text.h"

namespace {

constexpr int kUnsupported = 77;
constexpr int kNeverStarted = 3;

int Failed(const char* what, HRESULT hr) {
  std::fprintf(stderr, "service_client: %s failed: %08X\n", what, static_cast<unsigned>(hr));
  return 1;
}

std::string Take(LPWSTR text) {
  std::string narrow = text == nullptr ? std::string() : Utf16ToUtf8(text);
  CoTaskMemFree(text);
  return narrow;
}

bool MakeReadOnly(const std::string& directory) {
  return unshare(CLONE_NEWNS) == 0 &&
         mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         mount(directory.c_str(), directory.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
         mount(nullptr, directory.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
}

bool ParsePriority(const std::string& text, BG_JOB_PRIORITY* priority) {
  static const struct {
    const char* name;
    BG_JOB_PRIORITY priority;
  } kPriorities[] = {{"foreground", BG_JOB_PRIORITY_FOREGROUND},
                     {"high", BG_JOB_PRIORITY_HIGH},
                     {"normal", BG_JOB_PRIORITY_NORMAL},
                     {"low", BG_JOB_PRIORITY_LOW}};
  for (const auto& known : kPriorities) {
    if (text == known.name) {
      *priority = known.priority;
      return true;
    }
  }
  return false;
}

bool WaitForFile(const std::string& path) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (access(path.c_str(), F_OK) != 0) {
    if (std::chrono::steady_clock::now() > limit) return false;
    Sleep(1);
  }
  return true;
}

int Create(IBackgroundCopyManager* manager, const std::vector<std::string>& arguments) {
  BG_JOB_PRIORITY priority = BG_JOB_PRIORITY_NORMAL;
  if (arguments.size() != 4 && arguments.size() != 5) return 2;
  if (arguments.size() == 5 && !ParsePriority(arguments[4], &priority)) return 2;
  GUID id;
  IBackgroundCopyJob* job = nullptr;
  HRESULT hr =
      manager->CreateJob(Utf8ToUtf16(arguments[0]).c_str(), BG_JOB_TYPE_DOWNLOAD, &id, &job);
  if (FAILED(hr)) {
    LPWSTR text = nullptr;
    std::printf("refused %08X\n", static_cast<unsigned>(hr));
    if (SUCCEEDED(manager->GetErrorDescription(hr, LANG_USER_DEFAULT, &text))) {
      std::printf("error-description %s\n", Take(text).c_str());
    }
    return Failed("CreateJob", hr);
  }
  hr = job->SetDescription(Utf8ToUtf16(arguments[1]).c_str());
  if (SUCCEEDED(hr)) {
    hr = job->AddFile(Utf8ToUtf16(arguments[2]).c_str(), Utf8ToUtf16(arguments[3]).c_str());
  }
  if (SUCCEEDED(hr) && priority != BG_JOB_PRIORITY_NORMAL) hr = job->SetPriority(priority);
  job->Release();
  if (FAILED(hr)) return Failed("SetDescription, AddFile or SetPriority", hr);
  std::printf("job %s\n", JobIdHex(id).c_str());
  return 0;
}

int Notify(IBackgroundCopyManager* manager, const std::vector<std::string>& arguments) {
  if (arguments.size() != 4) return 2;
  GUID id;
  IBackgroundCopyJob* job = nullptr;
  HRESULT hr = manager->CreateJob(u"notify job", BG_JOB_TYPE_DOWNLOAD, &id, &job);
  if (FAILED(hr)) return Failed("CreateJob", hr);
  IBackgroundCopyJob2* job2 = nullptr;
  hr = job->QueryInterface(IID_IBackgroundCopyJob2, reinterpret_cast<void**>(&job2));
  job->Release();
  if (FAILED(hr)) return Failed("QueryInterface", hr);
  hr = job2->AddFile(Utf8ToUtf16(arguments[0]).c_str(), Utf8ToUtf16(arguments[1]).c_str());
  if (SUCCEEDED(hr)) {
    hr = job2->SetNotifyCmdLine(Utf8ToUtf16(arguments[2]).c_str(),
                                Utf8ToUtf16(arguments[3]).c_str());
  }
  if (FAILED(hr)) {
    job2->Release();
    return Failed("AddFile or SetNotifyCmdLine", hr);
  }
  std::printf("job %s\nresume %08X\n", JobIdHex(id).c_str(), static_cast<unsigned>(job2->Resume()));
  job2->Release();
  return 0;
}

int Show(IBackgroundCopyJob* job) {
  BG_JOB_STATE state;
  LPWSTR name = nullptr;
  LPWSTR description = nullptr;
  IEnumBackgroundCopyFiles* files = nullptr;
  if (HRESULT hr = job->GetState(&state); FAILED(hr)) return Failed("GetState", hr);
  if (HRESULT hr = job->GetDisplayName(&name); FAILED(hr)) return Failed("GetDisplayName", hr);
  std::printf("state %d\nname %s\n", state, Take(name).c_str());
  if (HRESULT hr = job->GetDescription(&description); FAILED(hr)) {
    return Failed("GetDescription", hr);
  }
  std::printf("description %s\n", Take(description).c_str());
  if (HRESULT hr = job->EnumFiles(&files); FAILED(hr)) return Failed("EnumFiles", hr);
  IBackgroundCopyFile* file = nullptr;
  while (files->Next(1, &file, nullptr) == S_OK) {
    LPWSTR remote = nullptr;
    LPWSTR local = nullptr;
    if (SUCCEEDED(file->GetRemoteName(&remote)) && SUCCEEDED(file->GetLocalName(&local))) {
      std::printf("file %s %s\n", Take(remote).c_str(), Take(local).c_str());
    }
    file->Release();
  }
  files->Release();
  IBackgroundCopyError* error = nullptr;
  if (SUCCEEDED(job->GetError(&error))) {
    LPWSTR text = nullptr;
    if (SUCCEEDED(error->GetErrorDescription(LANG_USER_DEFAULT, &text))) {
      std::printf("error-description %s\n", Take(text).c_str());
    }
    error->Release();
  }
  std::printf("end\n");
  return 0;
}

void PrintError(IBackgroundCopyJob* job) {
  IBackgroundCopyError* error = nullptr;
  if (FAILED(job->GetError(&error))) return;
  BG_ERROR_CONTEXT context;
  HRESULT code;
  if (SUCCEEDED(error->GetError(&context, &code))) {
    std::printf("error %d %08X\n", context, static_cast<unsigned>(code));
  }
  error->Release();
}

int Watch(IBackgroundCopyJob* job, bool resume) {
  std::printf("pid %d\n", static_cast<int>(getpid()));
  std::fflush(stdout);
  if (resume) {
    std::printf("resume %08X\n", static_cast<unsigned>(job->Resume()));
    std::fflush(stdout);
  }
  int shown = -1;
  for (;;) {
    BG_JOB_STATE state;
    if (HRESULT hr = job->GetState(&state); FAILED(hr)) return Failed("GetState", hr);
    if (state != shown) {
      shown = state;
      std::printf("state %d\n", state);
      if (state == BG_JOB_STATE_ERROR || state == BG_JOB_STATE_TRANSIENT_ERROR) PrintError(job);
      std::fflush(stdout);
    }
    pollfd input{STDIN_FILENO, POLLIN, 0};
    if (poll(&input, 1, 10) != 0) {
      char ignored[256];
      if (read(STDIN_FILENO, ignored, sizeof ignored) <= 0) return 0;
    }
  }
}

// Counts the calls; the count is all a caller looks at.
class CountingCallback final : public IBackgroundCopyCallback {
 public:
  HRESULT QueryInterface(REFIID riid, void** object) override {
    *object = nullptr;
    if (riid != IID_IUnknown && riid != IID_IBackgroundCopyCallback) return E_NOINTERFACE;
    *object = static_cast<IBackgroundCopyCallback*>(this);
    return S_OK;
  }
  // Static, so it outlives every reference the service takes.
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT JobTransferred(IBackgroundCopyJob*) override { return Called(); }
  HRESULT JobError(IBackgroundCopyJob*, IBackgroundCopyError*) override { return Called(); }
  HRESULT JobModification(IBackgroundCopyJob*, DWORD) override { return Called(); }

  long calls = 0;

 private:
  HRESULT Called() {
    ++calls;
    return S_OK;
  }
};

CountingCallback counting_callback;

int ExitWhileTelling(IBackgroundCopyManager* manager, const std::vector<std::string>& arguments) {
  if (arguments.size() != 3) return 2;
  const long count = std::strtol(arguments[0].c_str(), nullptr, 10);
  const std::u16string url = Utf8ToUtf16(arguments[1]);
  HRESULT hr = S_OK;
  std::vector<IBackgroundCopyJob*> jobs;
  for (long i = 0; i < count && SUCCEEDED(hr); ++i) {
    GUID id;
    IBackgroundCopyJob* job = nullptr;
    hr = manager->CreateJob(u"told job", BG_JOB_TYPE_DOWNLOAD, &id, &job);
    if (FAILED(hr)) break;
    jobs.push_back(job);
    const std::u16string local = Utf8ToUtf16(arguments[2] + "/copy-" + std::to_string(i));
    hr = job->AddFile(url.c_str(), local.c_str());
    if (SUCCEEDED(hr)) hr = job->SetNotifyInterface(&counting_callback);
  }
  // Small files, copied at once: the service thread tells one move to Transferred after the
  // other.
  for (IBackgroundCopyJob* job : jobs) {
    if (SUCCEEDED(hr)) hr = job->Resume();
  }
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (SUCCEEDED(hr) && counting_callback.calls == 0) {
    if (std::chrono::steady_clock::now() > limit) hr = E_FAIL;
    Sleep(1);
  }
  // Now, with the service thread among the jobs, everything goes and the process ends.
  for (IBackgroundCopyJob* job : jobs) job->Release();
  return FAILED(hr) ? Failed("the set-up, or the wait for an event", hr) : 0;
}

int Resume(IBackgroundCopyManager* manager, const std::vector<std::string>& arguments) {
  std::vector<GUID> ids(arguments.size());
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (!ParseJobId(arguments[i], &ids[i])) return 2;
  }
  for (const GUID& id : ids) {
    IBackgroundCopyJob* job = nullptr;
    if (HRESULT hr = manager->GetJob(id, &job); FAILED(hr)) return Failed("GetJob", hr);
    std::printf("resume %08X\n", static_cast<unsigned>(job->Resume()));
    std::fflush(stdout);
    job->Release();
  }
  return 0;
}

int Run(const std::string& command, const std::vector<std::string>& arguments) {
  IBackgroundCopyManager* manager = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_BackgroundCopyManager, nullptr, CLSCTX_ALL,
                                IID_IBackgroundCopyManager, reinterpret_cast<void**>(&manager));
  if (FAILED(hr)) return Failed("CoCreateInstance", hr);
  int status = 2;
  if (command == "create") {
    status = Create(manager, arguments);
  } else if (command == "notify") {
    status = Notify(manager, arguments);
  } else if (command == "resume" && !arguments.empty()) {
    status = Resume(manager, arguments);
  } else if (command == "exit-while-telling") {
    status = ExitWhileTelling(manager, arguments);
  } else if ((command == "show" && arguments.size() == 1) ||
             (command == "watch" && !arguments.empty() && arguments.size() <= 2)) {
    GUID id;
    IBackgroundCopyJob* job = nullptr;
    if (!ParseJobId(arguments[0], &id)) {
      status = 2;
    } else if (hr = manager->GetJob(id, &job); FAILED(hr)) {
      status = Failed("GetJob", hr);
    } else {
      status = command == "show" ? Show(job) : Watch(job, arguments.size() == 2);
      job->Release();
    }
  }
  manager->Release();
  return status;
}

}  // namespace

int main(int argc, char* argv[]) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  if (arguments.size() >= 2 && arguments[0] == "--read-only") {
    if (!MakeReadOnly(arguments[1])) return kUnsupported;
    arguments.erase(arguments.begin(), arguments.begin() + 2);
  }
  if (arguments.size() >= 2 && arguments[0] == "--after") {
    if (!WaitForFile(arguments[1])) return kNeverStarted;
    arguments.erase(arguments.begin(), arguments.begin() + 2);
  }
  if (arguments.empty()) return 2;
  if (HRESULT hr = CoInitialize(nullptr); FAILED(hr)) return Failed("CoInitialize", hr);
  std::string command = arguments[0];
  arguments.erase(arguments.begin());
  int status = Run(command, arguments);
  CoUninitialize();
  if (status == 2) std::fprintf(stderr, "service_client: wrong command line\n");
  return status;
}
