/*
 * Fixture and helpers for tests that drive the transfer service through its COM interfaces. The
 * fixture redirects the environment first, then initialises COM and creates the manager, so the
 * service works in throwaway directories. Tests make jobs from it, poll them with the wait helper,
 * and inspect what notify scripts and the store left on disk.
 */
#include "tests/service/service_test_support.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>

#include "platform/com/runtime.h"
#include "platform/win32/sleep.h"

ServiceTestEnvironment::ServiceTestEnvironment() {
  setenv("XDG_STATE_HOME", state_home_.path().c_str(), 1);
  // The service process's socket: this test's own too.
  setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
  EXPECT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
  HRESULT hr = CoCreateInstance(CLSID_BackgroundCopyManager, nullptr, CLSCTX_ALL,
                                IID_IBackgroundCopyManager, reinterpret_cast<void**>(&manager_));
  EXPECT_EQ(hr, S_OK);
}

ServiceTestEnvironment::~ServiceTestEnvironment() {
  // Released before CoUninitialize, since interface pointers must not be used after it; null when
  // creation failed.
  if (manager_ != nullptr) manager_->Release();
  CoUninitialize();
  unsetenv("XDG_RUNTIME_DIR");
}

IBackgroundCopyJob* ServiceTestEnvironment::CreateJobWithFile(const std::string& url,
                                                              const std::string& local) {
  GUID id;
  IBackgroundCopyJob* job = nullptr;
  // EXPECT, because ASSERT cannot return from a non-void function; callers get null if creation
  // fails.
  EXPECT_EQ(manager_->CreateJob(u"test job", BG_JOB_TYPE_DOWNLOAD, &id, &job), S_OK);
  if (job == nullptr) return nullptr;
  EXPECT_EQ(job->AddFile(Wide(url).c_str(), Wide(local).c_str()), S_OK);
  return job;
}

// Widens byte by byte, so only ASCII text converts correctly.
std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

std::string FileUrl(const std::string& path) { return "file://" + path; }

// Tests `done` before the clock, so even a zero limit checks once.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    Sleep(20);
  }
  return true;
}

BG_JOB_STATE StateOf(IBackgroundCopyJob* job) {
  BG_JOB_STATE state = BG_JOB_STATE_CANCELLED;
  EXPECT_EQ(job->GetState(&state), S_OK);
  return state;
}

void WriteNotifyProgram(const std::string& path, const std::string& runs, const std::string& given,
                        int status) {
  // Built under a second name and renamed, so a test polling for `given` never sees it half
  // written. The line in `runs` follows the rename. Paths are single-quoted in the script, so they
  // must not contain a single quote.
  const std::string part = given + ".part";
  ASSERT_TRUE(ReplaceFile(path,
                          "#!/bin/sh\n"
                          "for argument in \"$@\"; do printf '%s\\n' \"$argument\"; done > '" +
                              part + "'\n" + "echo >> '" + part + "'\nenv >> '" + part + "'\nmv '" +
                              part + "' '" + given + "'\necho run >> '" + runs + "'\nexit " +
                              std::to_string(status) + "\n"));
  ASSERT_EQ(chmod(path.c_str(), 0700), 0);
}

std::vector<std::string> StoreFilesHolding(const std::string& state_home, const std::string& text) {
  std::string utf16;
  // ASCII in UTF-16LE is each byte followed by zero: "ab" becomes 61 00 62 00.
  for (char c : text) utf16 += std::string{c, '\0'};
  const std::string store = state_home + "/quillory/jobs.sqlite";
  std::vector<std::string> holding;
  for (const std::string& path : {store, store + "-wal", store + "-shm"}) {
    const std::string bytes = ReadFile(path);
    if (bytes.find(text) != std::string::npos || bytes.find(utf16) != std::string::npos) {
      holding.push_back(path);
    }
  }
  return holding;
}
