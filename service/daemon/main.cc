// quillory-service: the per-user service process that clients start on demand.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "service/daemon/list_queue.h"
#include "service/daemon/resumed_jobs_host.h"
#include "service/daemon/service_options.h"
#include "service/daemon/service_process.h"
#include "service/daemon/service_stop.h"

// Parsing comes first, and nothing else runs on a bad command line, which exits with 2 so that a
// script can tell it from the 1 of a failed action. Every action but kServe returns from inside
// the switch, so the host is built only for a process that will serve.
int main(int argc, char** argv) {
  ServiceOptions options;
  std::string error;
  if (!ParseServiceOptions(std::vector<std::string>(argv + 1, argv + argc),
                           std::getenv(kIdleTimeoutVariable), &options, &error)) {
    std::fprintf(stderr, "quillory-service: %s\n%s\n", error.c_str(), kServiceUsage);
    return 2;
  }
  switch (options.action) {
    case ServiceAction::kShowHelp:
      std::printf("%s\n\n%s\n", kServiceUsage, kServiceHelp);
      // printf only fills a buffer, so a full disk or a closed pipe may show no sooner than this
      // flush.
      return std::fflush(stdout) == 0 ? 0 : 1;
    case ServiceAction::kShowVersion:
      std::printf("quillory-service %s\n", QUILLORY_VERSION);
      return std::fflush(stdout) == 0 ? 0 : 1;
    case ServiceAction::kListQueue:
      return ListQueue(options.json, stdout, stderr);
    case ServiceAction::kStop:
      return StopService(stderr);
    case ServiceAction::kServe:
      break;
  }
  ResumedJobsHost host;
  return RunServiceProcess(options, &host);
}
