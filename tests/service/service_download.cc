// A helper program of the service's tests: one download through the service, in a process
// of its own (the tests run it where a fork of theirs could not make a service, in a private
// mount namespace say).
//
//   service_download URL LOCALFILE
//
// Uses the queue under $XDG_STATE_HOME, waits up to a minute for the job to end, completes it
// when transferred (cancels it otherwise), and prints "STATE CODE PROTOCOL": the final state
// before Complete or Cancel, the error's code in hex (0x00000000 without one) and the
// error's protocol ("-" without one). Exits 1 when the job cannot be made.
#include <chrono>
#include <cstdio>
#include <string>

#include "platform/bits.h"
#include "platform/com/runtime.h"
#include "platform/com/task_memory.h"
#include "platform/win32/sleep.h"

namespace {

std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

bool Ended(BG_JOB_STATE state) {
  return state == BG_JOB_STATE_TRANSFERRED || state == BG_JOB_STATE_ERROR ||
         state == BG_JOB_STATE_TRANSIENT_ERROR;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || FAILED(CoInitialize(nullptr))) return 1;
  IBackgroundCopyManager* manager = nullptr;
  if (FAILED(CoCreateInstance(CLSID_BackgroundCopyManager, nullptr, CLSCTX_ALL,
                              IID_IBackgroundCopyManager, reinterpret_cast<void**>(&manager)))) {
    return 1;
  }
  GUID id;
  IBackgroundCopyJob* job = nullptr;
  if (FAILED(manager->CreateJob(u"service_download", BG_JOB_TYPE_DOWNLOAD, &id, &job)) ||
      FAILED(job->AddFile(Wide(argv[1]).c_str(), Wide(argv[2]).c_str())) || FAILED(job->Resume())) {
    return 1;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  BG_JOB_STATE state = BG_JOB_STATE_QUEUED;
  while (SUCCEEDED(job->GetState(&state)) && !Ended(state) &&
         std::chrono::steady_clock::now() < deadline) {
    Sleep(20);
  }
  HRESULT code = S_OK;
  std::string protocol = "-";
  IBackgroundCopyError* error = nullptr;
  if (SUCCEEDED(job->GetError(&error))) {
    BG_ERROR_CONTEXT context;
    error->GetError(&context, &code);
    LPWSTR text = nullptr;
    if (SUCCEEDED(error->GetProtocol(&text))) {
      protocol.clear();
      for (const WCHAR* unit = text; *unit != 0; ++unit) protocol += static_cast<char>(*unit);
      CoTaskMemFree(text);
    }
    error->Release();
  }
  if (state == BG_JOB_STATE_TRANSFERRED) {
    job->Complete();
  } else {
    job->Cancel();
  }
  job->Release();
  manager->Release();
  CoUninitialize();
  std::printf("%d 0x%08X %s\n", static_cast<int>(state), static_cast<unsigned>(code),
              protocol.c_str());
  return 0;
}
