// The notify command lines of the jobs (SetNotifyCmdLine), run by whichever process
// transfers: a move to TRANSFERRED or ERROR that the job's flags ask its program for leaves
// the command due in the store (job_state_machine.h), and RunDue takes it and starts the
// program. Taking is one write transaction that removes the due row, so that a command runs
// once however many processes look, across restarts and takeovers: the process that made the
// move looks at once, the service process at every look for work (resumed_jobs_host.h).
//
// The program is the job's program, an absolute path, never looked up; its arguments are the
// job's parameters split as command_line.h says (the program's name first; only the program
// when they are empty), with no shell. It runs in a session of its own, its standard streams
// on /dev/null, in `/`, with default signals, no descriptor of this process, and the
// environment that the client gave at its last Resume (client_environment.h) as the store
// keeps it: a proxy without its login, no URL's user name or password anywhere. Its start,
// its failure to start (missing, not executable, a relative path) and how it ended go to the
// log: its path and the job, never its arguments or environment. Nothing of this harms the
// job or the transfers.
//
// Threads: RunDue from any thread. The programs are reaped on a thread of the runner's, started
// with the first program: no zombie is left, and no caller waits for a program.
#pragma once

#include <sys/types.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/jobs/locked_job_store.h"
#include "service/store/job_record.h"
#include "service/store/job_store.h"

class NotifyCommands {
 public:
  // One line of the log, without its time.
  using Log = std::function<void(const std::string&)>;

  // `store` must outlive the runner.
  NotifyCommands(LockedJobStore* store, Log log);
  ~NotifyCommands();
  NotifyCommands(const NotifyCommands&) = delete;
  NotifyCommands& operator=(const NotifyCommands&) = delete;

  // Takes every due command from the store and starts its program. Returns whether a program
  // that this runner started is still running. Does nothing once stopped.
  bool RunDue();

  // Stops the reaper and runs nothing more: programs still running go on, and how they end is
  // not logged. Idempotent; the destructor stops the runner too.
  void Stop();

 private:
  struct Running {
    pid_t pid = 0;
    int pidfd = -1;
    std::string what;  // the job, the event and the program, for the log
  };

  void Start(const DueCommand& due, const JobRecord& job);
  void Reap();
  void Wake();

  LockedJobStore& store_;
  const Log log_;
  const int wake_fd_;  // an eventfd that tells the reaper of new programs and of its end
  std::mutex mutex_;
  std::vector<Running> running_;  // guarded by mutex_
  bool stopping_ = false;         // guarded by mutex_
  std::thread reaper_;            // started under mutex_ with the first program
};
