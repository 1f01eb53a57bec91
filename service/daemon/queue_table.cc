/*
 * Lays the queue out as a text table in which a job's first file shares the job's row and each
 * further file gets a row of its own.
 */
#include "service/daemon/queue_table.h"

#include "client/text_table.h"

namespace {

// An empty total is written out, as in "512 of unknown"; a known one gives "512 of 2048".
std::string Count(std::uint64_t done, const std::optional<std::uint64_t>& total) {
  return std::to_string(done) + " of " + (total ? std::to_string(*total) : "unknown");
}

std::string UrlCell(const ListedFile& file) {
  return file.url_refusal.empty() ? file.url : "(not shown: " + file.url_refusal + ")";
}

}  // namespace

std::string FormatQueueTable(const std::string& store_path, const std::vector<ListedJob>& jobs) {
  if (jobs.empty()) return "No jobs in " + store_path + ".\n";
  TextTable table({"ID", "STATE", "NAME", "FILES", "BYTES", "URL", "DESTINATION", "LAST ERROR"});
  for (const ListedJob& job : jobs) {
    // Stands in for the first file of a job that has none, leaving its URL and destination cells
    // empty. It must outlive `first`, which may refer to it.
    const ListedFile none;
    const ListedFile& first = job.files.empty() ? none : job.files.front();
    table.AddRow({JobIdText(job.id), JobStateText(job.state), job.name,
                  Count(static_cast<std::uint64_t>(job.files_done),
                        static_cast<std::uint64_t>(job.files_total)),
                  Count(job.bytes_done, job.bytes_total), UrlCell(first), first.destination,
                  job.error ? job.error->description : ""});
    // Starts at 1 because file 0 is already in the job's row.
    for (std::size_t i = 1; i < job.files.size(); ++i) {
      table.AddRow({"", "", "", "", "", UrlCell(job.files[i]), job.files[i].destination});
    }
  }
  return table.Render();
}
