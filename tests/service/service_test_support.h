// What the service's own tests share: a private store per test, COM on the test's thread,
// the manager, and waiting for a job to reach a state.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/bits.h"
#include "tests/service/servers/test_files.h"

// Points XDG_STATE_HOME and XDG_RUNTIME_DIR at directories of their own, enters an apartment
// and creates the manager; undoes all of it at destruction.
class ServiceTestEnvironment {
 public:
  ServiceTestEnvironment();
  ~ServiceTestEnvironment();

  IBackgroundCopyManager* manager() const { return manager_; }
  const TemporaryDirectory& files() const { return files_; }
  const std::string& state_home() const { return state_home_.path(); }

  // A new job with one file; the caller releases it.
  IBackgroundCopyJob* CreateJobWithFile(const std::string& url, const std::string& local);

 private:
  TemporaryDirectory state_home_;
  TemporaryDirectory runtime_;
  TemporaryDirectory files_;
  IBackgroundCopyManager* manager_ = nullptr;
};

std::u16string Wide(const std::string& text);
std::string FileUrl(const std::string& path);

// Polls (Sleep, so posted calls run) until `done` holds or `limit` passes; true when it held.
bool WaitFor(const std::function<bool()>& done,
             std::chrono::milliseconds limit = std::chrono::seconds(60));

BG_JOB_STATE StateOf(IBackgroundCopyJob* job);

// Writes a notify program at `path`: a script that writes its arguments after the program's
// name, one a line, a blank line and its environment to `given` (whole, once it is done),
// adds a line to `runs` for each run, and exits with `status`.
void WriteNotifyProgram(const std::string& path, const std::string& runs, const std::string& given,
                        int status);

// The files of the store under `state_home` that hold `text` (ASCII) as UTF-8 or as UTF-16LE,
// the store's form of its texts: jobs.sqlite, and its -wal and -shm files, where the latest
// changes sit until a checkpoint. Empty when none does.
std::vector<std::string> StoreFilesHolding(const std::string& state_home, const std::string& text);
