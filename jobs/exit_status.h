// The exit statuses of quillory-jobs, the same for every subcommand (quillory-jobs(1)).
#pragma once

enum ExitStatus : int {
  kExitSuccess = 0,
  kExitJobFailed = 1,      // a job failed or was cancelled, or the service refused a request
  kExitUsage = 2,          // the command line is wrong
  kExitNoSuchJob = 3,      // a name that gives no job, or more than one
  kExitQueueUnusable = 4,  // the job queue cannot be opened
  kExitDetached = 130,     // Ctrl-C: the job goes on without the command, as 128 + SIGINT
};
