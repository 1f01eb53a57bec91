// list: every job of the user, as a table fitted to the terminal or as JSON.
#include <string>

#include "client/job_listing.h"
#include "jobs/commands.h"
#include "jobs/exit_status.h"
#include "jobs/service_text.h"

int RunList(const BITS::CManager& manager, const CommandLine& line, std::FILE* out) {
  ListingOptions options;
  options.json = line.json;
  options.wide = line.wide;
  options.enum_flags = line.all ? BG_JOB_ENUM_ALL_USERS : 0;
  // No terminal: 80 columns, unless COLUMNS says otherwise.
  options.columns = TerminalColumns(fileno(out));
  bool written = false;
  if (HRESULT hr = WriteJobListing(manager, options, out, &written); FAILED(hr)) {
    ReportError("cannot list the jobs: " + ServiceText(manager, hr));
    return kExitQueueUnusable;
  }
  if (!written) {
    ReportError("cannot write the listing");
    return kExitJobFailed;
  }
  return kExitSuccess;
}
