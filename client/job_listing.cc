/*
 * Writes the job listing to a stream and finds the width it is fitted to. Jobs arrive one by one
 * from ForEachJob, and ReadJobRow turns each into a row. JSON goes out at once, while table rows
 * collect in a JobTable until the enumeration ends or enough have come to fix the layout.
 */
#include "client/job_listing.h"

#include <sys/ioctl.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "client/job_json.h"
#include "client/job_rows.h"
#include "client/job_table.h"

namespace {

// The table shows one file of a job; the JSON all of them.
constexpr std::size_t kTableFiles = 1;
constexpr std::size_t kEveryFile = SIZE_MAX;

// The rows that the table is fitted to; those after them are written as they come. Two
// screens' worth and more, and little memory.
constexpr std::size_t kFittedRows = 1000;

}  // namespace

HRESULT WriteJobListing(const BITS::CManager& manager, const ListingOptions& options,
                        std::FILE* out, bool* written) {
  JobTable table(options.wide);
  bool laid_out = false;
  bool first = true;
  *written = true;
  const auto write = [&](const std::string& text) {
    *written = *written && std::fwrite(text.data(), 1, text.size(), out) == text.size();
  };
  if (options.json) write("{\"format\":1,\"jobs\":[");
  const HRESULT listed = ForEachJob(manager, options.enum_flags, [&](const BITS::CJob& job) {
    JobRow row;
    // A job whose id, state or progress can't be read is left out, and the listing goes on.
    if (FAILED(ReadJobRow(job, options.json ? kEveryFile : kTableFiles, &row))) return;
    if (!options.json) {
      if (laid_out) {
        write(table.RenderRow(row));
        return;
      }
      table.Add(row);
      // Render empties the table, so from here laid_out, not kept(), tells that the layout is
      // fixed.
      if (table.kept() == kFittedRows) {
        write(table.Render(options.columns, true));
        laid_out = true;
      }
      return;
    }
    write((first ? "{" : ",{") + JobRowFields(row) + "}");
    // Cleared only after a written job, so a skipped one leaves no stray comma.
    first = false;
  });
  if (options.json) {
    write("]}\n");
  } else if (SUCCEEDED(listed) && !laid_out) {
    write(table.empty() ? "No jobs.\n" : table.Render(options.columns));
  }
  *written = std::fflush(out) == 0 && *written;
  return FAILED(listed) ? listed : S_OK;
}

std::size_t TerminalColumns(int descriptor) {
  if (const char* columns = std::getenv("COLUMNS")) {
    char* end = nullptr;
    const long value = std::strtol(columns, &end, 10);
    // "120" is taken; "120x" stops at the x and falls through to the terminal's own answer.
    if (end != columns && *end == '\0' && value > 0 && value < 100000) {
      return static_cast<std::size_t>(value);
    }
  }
  winsize size{};
  if (ioctl(descriptor, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}
