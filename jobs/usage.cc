#include "jobs/command_line.h"

const char* UsageText(Command command) {
  switch (command) {
    case Command::kAdd:
      return "usage: quillory-jobs add [--name N] [--description D] [--priority LEVEL]\n"
             "                         [--complete | --notify PROGRAM [ARG...] --]\n"
             "                         URL FILE [URL FILE...]\n"
             "Adds one job with all the files, resumes it and prints its id.\n"
             "  --complete   the service puts the files in place once they are transferred\n"
             "  --notify     the service runs PROGRAM ARG... when the job is transferred\n"
             "               or fails\n"
             "  LEVEL        foreground, high, normal (the default) or low\n";
    case Command::kGet:
      return "usage: quillory-jobs get [--quiet] [--timeout SECONDS] [--name N]\n"
             "                         [--description D] [--priority LEVEL] URL FILE\n"
             "Downloads URL into FILE through the service, showing the progress on standard\n"
             "error, and returns once FILE is in place. Ctrl-C leaves the job going on.\n"
             "  --timeout    give up after SECONDS of errors without progress\n";
    case Command::kList:
      return "usage: quillory-jobs list [--json] [--wide] [--all]\n"
             "Lists your jobs, fitted to the terminal (--wide: in full).\n"
             "  --all        the jobs of every user, where the service allows it\n";
    case Command::kShow:
      return "usage: quillory-jobs show [--json] JOB\n"
             "Shows every property of the job and of each of its files.\n";
    case Command::kWait:
      return "usage: quillory-jobs wait [--complete] [--quiet] [--timeout SECONDS] JOB...\n"
             "Waits until each job is transferred (and completed, with --complete) or fails.\n";
    case Command::kSuspend:
      return "usage: quillory-jobs suspend JOB...\n";
    case Command::kResume:
      return "usage: quillory-jobs resume JOB...\n";
    case Command::kCancel:
      return "usage: quillory-jobs cancel JOB...\n"
             "Cancels the jobs; their temporary files are deleted.\n";
    case Command::kComplete:
      return "usage: quillory-jobs complete JOB...\n"
             "Puts the transferred files of the jobs in place.\n";
    case Command::kPriority:
      return "usage: quillory-jobs priority JOB LEVEL\n"
             "  LEVEL        foreground, high, normal or low\n";
    case Command::kNone:
      break;
  }
  return "usage: quillory-jobs COMMAND [OPTION...] [ARGUMENT...]\n"
         "Downloads in the background through the Quillory transfer service.\n"
         "\n"
         "  get URL FILE             download, wait and put FILE in place\n"
         "  add URL FILE...          add a job and return at once; prints its id\n"
         "  list                     your jobs\n"
         "  show JOB                 every property of a job\n"
         "  wait JOB...              wait until the jobs are transferred\n"
         "  suspend|resume JOB...    stop or go on\n"
         "  cancel JOB...            cancel the jobs\n"
         "  complete JOB...          put the transferred files in place\n"
         "  priority JOB LEVEL       foreground, high, normal or low\n"
         "\n"
         "JOB is a job's id, at least its first 4 hex digits, or --name N.\n"
         "Each command takes --help; see quillory-jobs(1).\n";
}
