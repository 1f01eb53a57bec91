#include "jobs/jobs_main.h"

#include <cstdio>

#include "jobs/command_line.h"
#include "jobs/commands.h"
#include "jobs/exit_status.h"
#include "jobs/service_text.h"
#include "platform/bits.h"
#include "platform/com/runtime.h"

namespace {

int RunCommand(const BITS::CManager& manager, const CommandLine& line) {
  switch (line.command) {
    case Command::kAdd:
      return RunAdd(manager, line);
    case Command::kGet:
      return RunGet(manager, line);
    case Command::kList:
      return RunList(manager, line, stdout);
    case Command::kShow:
      return RunShow(manager, line, stdout);
    case Command::kWait:
      return RunWait(manager, line);
    default:
      return RunJobAction(manager, line);
  }
}

int RunWithManager(const CommandLine& line) {
  // The manager, the jobs and the callback all live in this apartment and go before it ends.
  int status = kExitSuccess;
  {
    BITS::CManager manager;
    const HRESULT hr = CoCreateInstance(CLSID_BackgroundCopyManager, nullptr, CLSCTX_ALL,
                                        IID_IBackgroundCopyManager, manager.ReceiveUntyped());
    if (FAILED(hr) || !manager) {
      char code[16];
      std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
      ReportError(std::string("cannot reach the transfer service: ") + code);
      status = kExitQueueUnusable;
    } else {
      status = RunCommand(manager, line);
    }
  }
  return status;
}

}  // namespace

int JobsMain(int argc, char* argv[]) {
  CommandLine line;
  std::string error;
  if (!ParseCommandLine(argc, argv, &line, &error)) {
    ReportError(error);
    std::fprintf(stderr, "%s", UsageText(line.command));
    return kExitUsage;
  }
  if (line.help) {
    std::fputs(UsageText(line.command), stdout);
    return kExitSuccess;
  }
  if (line.version) {
    std::printf("quillory-jobs %s\n", QUILLORY_VERSION);
    return kExitSuccess;
  }
  if (FAILED(CoInitialize(nullptr))) {
    ReportError("cannot start COM");
    return kExitQueueUnusable;
  }
  const int status = RunWithManager(line);
  CoUninitialize();
  return status;
}
