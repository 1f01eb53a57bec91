// Quillory URLToDownload LocalFileToDownloadInto
//
//   tool/run_sample.h     the run: arguments, COM, the manager, the job list, the path taken
//   tool/download_path.h  an empty queue: create the sample job and poll it to the end
//   tool/listing_path.h   jobs in the queue: list them, cancel a leftover sample job
//   tool/my_callback.h    the notification callback that prints the service's events
//   tool/run_outcome.h    how a failure becomes one line on standard error and exit status 1
#include "platform/atl/module.h"
#include "tool/run_sample.h"

// The program's one module; the callback object holds a lock on it while it lives.
CComModule program_module;

int main(int argc, char* argv[]) { return QuilloryMain(argc, argv); }
