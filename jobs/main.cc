// quillory-jobs COMMAND [OPTION...] [ARGUMENT...]
//
//   jobs/jobs_main.h          the run: command line, COM, the manager, the subcommand
//   jobs/command_line.h       subcommands and options (getopt_long)
//   jobs/commands.h           add, get, list, show, wait, suspend, resume, cancel, complete,
//                             priority
//   jobs/job_selection.h      a job named by id, id prefix or display name
//   jobs/job_waiter.h         waiting on the service's notifications, with the progress
//   jobs/progress_display.h   the progress on standard error
#include "jobs/jobs_main.h"
#include "platform/atl/module.h"

// The program's one module; the callback object holds a lock on it while it lives.
CComModule program_module;

int main(int argc, char* argv[]) { return JobsMain(argc, argv); }
