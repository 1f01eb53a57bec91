// list: every job of the user, as a table fitted to the terminal or as JSON.
#include <unistd.h>

#include <string>

#include "client/job_json.h"
#include "client/job_rows.h"
#include "client/job_table.h"
#include "jobs/commands.h"
#include "jobs/exit_status.h"
#include "jobs/progress_display.h"
#include "jobs/service_text.h"

namespace {

// The table shows one file of a job; the JSON all of them.
constexpr std::size_t kTableFiles = 1;
constexpr std::size_t kEveryFile = SIZE_MAX;

}  // namespace

int RunList(const BITS::CManager& manager, const CommandLine& line, std::FILE* out) {
  const DWORD flags = line.all ? BG_JOB_ENUM_ALL_USERS : 0;
  JobTable table(line.wide);
  bool first = true;
  bool written = true;
  if (line.json) written = std::fputs("{\"format\":1,\"jobs\":[", out) >= 0;
  // Each job is read, written (or kept as its table cells) and let go before the next.
  const HRESULT listed = ForEachJob(manager, flags, [&](const BITS::CJob& job) {
    JobRow row;
    if (FAILED(ReadJobRow(job, line.json ? kEveryFile : kTableFiles, &row))) return;
    if (!line.json) {
      table.Add(row);
      return;
    }
    const std::string text = (first ? "{" : ",{") + JobRowFields(row) + "}";
    first = false;
    written = written && std::fwrite(text.data(), 1, text.size(), out) == text.size();
  });
  if (FAILED(listed)) {
    if (line.json) std::fputs("]}\n", out);
    ReportError("cannot list the jobs: " + ServiceText(manager, listed));
    return kExitQueueUnusable;
  }
  if (line.json) {
    written = written && std::fputs("]}\n", out) >= 0;
  } else if (table.empty()) {
    written = std::fputs("No jobs.\n", out) >= 0;
  } else {
    // No terminal: 80 columns, unless COLUMNS says otherwise.
    const std::string text = table.Render(TerminalColumns(fileno(out)));
    written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
  }
  if (!written || std::fflush(out) != 0) {
    ReportError("cannot write the listing");
    return kExitJobFailed;
  }
  return kExitSuccess;
}
