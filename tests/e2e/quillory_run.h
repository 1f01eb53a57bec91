// Runs the built Quillory as its users do: a process of its own, with a home, a state
// directory (and so a job queue), a runtime directory (and so a service socket) and a working
// directory that belong to one test.
//
//   QuillorySandbox sandbox;
//   auto run = QuilloryRun::Start(sandbox, {url, "file.bin"});
//   ASSERT_TRUE(run->WaitForExit(kRunLimit));
//   EXPECT_EQ(run->exit_status(), 0);
//   EXPECT_THAT(run->output_lines(), ...);
//
// Runs in one sandbox share its queue and its service, as runs of one user do; runs in
// different sandboxes know nothing of each other, so tests can run in parallel. The service
// that runs start on demand comes back to the test as its child (tests/service_reaper.h); the
// sandbox ends it by its pid when it goes, so nothing outlives the test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/service/servers/test_files.h"
#include "tests/service_reaper.h"

// Generous bounds: a run polls every 2.5 seconds, and a loaded machine is slower still.
inline constexpr std::chrono::seconds kLineLimit{60};
inline constexpr std::chrono::seconds kRunLimit{120};

// The service executable built beside Quillory, which Quillory starts on demand.
inline constexpr char kServiceProgram[] = QUILLORY_SERVICE_BINARY;
// The second client, built beside them.
inline constexpr char kJobsProgram[] = QUILLORY_JOBS_BINARY;

// A temporary tree: home/ (HOME), state/ (XDG_STATE_HOME, where the service keeps the queue
// and its log), run/ (XDG_RUNTIME_DIR, 0700 as a session's, where the service's socket goes)
// and work/ (the working directory, where relative local names land). Services started on
// demand end after kServiceIdleSeconds without work. Removed at the end, after every service
// on its queue has been ended by its pid.
class QuillorySandbox {
 public:
  static constexpr char kServiceIdleSeconds[] = "2";

  QuillorySandbox();
  ~QuillorySandbox();
  QuillorySandbox(const QuillorySandbox&) = delete;
  QuillorySandbox& operator=(const QuillorySandbox&) = delete;

  const std::string& home() const { return home_; }
  const std::string& state_home() const { return state_home_; }
  const std::string& runtime_home() const { return runtime_home_; }
  const std::string& work() const { return work_; }
  // A path under work/.
  std::string WorkPath(const std::string& name) const { return work_ + "/" + name; }

  // Sets `name` to `value` in the environment of the runs started from now on.
  void SetVariable(const std::string& name, const std::string& value);
  // NAME=VALUE for every variable the sandbox gives its runs.
  std::vector<std::string> Variables() const;

  // The service's log as text; empty while there is none.
  std::string ServiceLog() const;
  // The pids that the log's "started" lines name, in order: one for each service that ran.
  std::vector<pid_t> LoggedServicePids() const;
  // The services that run on this sandbox's queue now.
  std::vector<pid_t> RunningServices() const;

 private:
  TemporaryDirectory root_;
  std::string home_;
  std::string state_home_;
  std::string runtime_home_;
  std::string work_;
  std::vector<std::pair<std::string, std::string>> variables_;
};

class QuilloryRun {
 public:
  // Starts Quillory with `arguments` (without the program name) in `sandbox`: its variables
  // and working directory, no proxy settings, standard input empty, standard output and
  // standard error caught line by line. nullptr when it cannot be started. `program` is the
  // executable to run (an installed or packaged one, the service, a client of the tests);
  // empty for the Quillory built beside the tests. `environment` (NAME=VALUE) goes on top of
  // the sandbox's variables.
  static std::unique_ptr<QuilloryRun> Start(const QuillorySandbox& sandbox,
                                            const std::vector<std::string>& arguments,
                                            const std::string& program = {},
                                            const std::vector<std::string>& environment = {});
  // Start, then WaitForExit with its default limit; a run that does not start or does not
  // end is a test failure. The run is returned either way (nullptr when it did not start)
  // so that its lines can be looked at.
  static std::unique_ptr<QuilloryRun> RunToEnd(const QuillorySandbox& sandbox,
                                               const std::vector<std::string>& arguments,
                                               const std::string& program = {},
                                               const std::vector<std::string>& environment = {});

  // Kills the program if it still runs.
  ~QuilloryRun();
  QuilloryRun(const QuilloryRun&) = delete;
  QuilloryRun& operator=(const QuilloryRun&) = delete;

  // Reads output until a standard output line that `wanted` accepts arrives (true), or the
  // program ends or `limit` passes first (false). Lines before it are kept as well.
  bool WaitForOutputLine(const std::function<bool(const std::string&)>& wanted,
                         std::chrono::milliseconds limit = kLineLimit);
  // Reads output until the program has ended and both streams are closed (true), or `limit`
  // passes (false; the program is then killed).
  bool WaitForExit(std::chrono::milliseconds limit = kRunLimit);
  // Ends the program at once (SIGKILL) and reads what it had written.
  void Kill();
  // Sends `signal` to the program while it runs (SIGINT for Ctrl-C).
  void Signal(int signal);
  // Reads output until a standard error line that `wanted` accepts arrives (true), or the
  // program ends or `limit` passes first (false).
  bool WaitForErrorLine(const std::function<bool(const std::string&)>& wanted,
                        std::chrono::milliseconds limit = kLineLimit);
  // Holds the running program up (SIGSTOP), as job control does, or lets it go on (SIGCONT).
  void HoldUp(bool held);
  // The lines so far, without their line breaks; a last line without one is kept too once
  // the stream has closed.
  const std::vector<std::string>& output_lines() const { return output_.lines; }
  const std::vector<std::string>& error_lines() const { return error_.lines; }
  // The exit status once the program has ended by itself; -1 while it runs or when a signal
  // ended it.
  int exit_status() const { return exit_status_; }

 private:
  struct Stream {
    int descriptor = -1;
    std::string partial;
    std::vector<std::string> lines;
  };

  QuilloryRun(pid_t pid, int output, int error);
  bool WaitForLine(const Stream& stream, const std::function<bool(const std::string&)>& wanted,
                   std::chrono::milliseconds limit);
  // Waits up to `limit` for more output and reads what came; false when both streams are
  // closed.
  bool ReadSome(std::chrono::milliseconds limit);
  static void Take(Stream& stream, const char* data, std::size_t size);
  static void Close(Stream& stream);
  // Waits for the program's end and keeps its status.
  void Reap();

  pid_t pid_;
  bool reaped_ = false;
  int exit_status_ = -1;
  Stream output_;
  Stream error_;
};
