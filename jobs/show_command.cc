// show: every property that the job and file snapshots gather, with the job's own getters.
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "bits/file_snapshot.h"
#include "bits/job_snapshot.h"
#include "bits/text_result.h"
#include "client/job_id_text.h"
#include "client/job_json.h"
#include "client/job_rows.h"
#include "client/json_text.h"
#include "client/text_format.h"
#include "client/text_table.h"
#include "client/unicode_text.h"
#include "jobs/commands.h"
#include "jobs/exit_status.h"
#include "jobs/job_selection.h"
#include "jobs/service_text.h"

namespace {

constexpr std::size_t kEveryFile = SIZE_MAX;

// What the getters beyond the row and the snapshot give.
struct JobDetails {
  BG_JOB_TIMES times{};
  ULONG notify_flags = 0;
  ULONG retry_delay = 0;
  ULONG no_progress_timeout = 0;
  ULONG error_count = 0;
};

struct FileDetails {
  std::string temporary_name;
  std::vector<BG_FILE_RANGE> filled;
};

// A time of the job, as UTC text; empty for one that has not happened.
std::string TimeText(const FILETIME& time) {
  const std::uint64_t ticks = (std::uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime;
  constexpr std::uint64_t kUnixEpochTicks = 116444736000000000ULL;
  if (ticks <= kUnixEpochTicks) return {};
  const auto seconds = static_cast<std::time_t>((ticks - kUnixEpochTicks) / 10000000);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

std::string NotifyFlagsText(ULONG flags) {
  static const std::pair<ULONG, const char*> kNames[] = {
      {BG_NOTIFY_JOB_TRANSFERRED, "transferred"},
      {BG_NOTIFY_JOB_ERROR, "error"},
      {BG_NOTIFY_DISABLE, "disabled"},
      {BG_NOTIFY_JOB_MODIFICATION, "modification"},
      {BG_NOTIFY_FILE_TRANSFERRED, "file transferred"},
      {BG_NOTIFY_FILE_RANGES_TRANSFERRED, "file ranges transferred"}};
  std::string text;
  for (const auto& [flag, name] : kNames) {
    if ((flags & flag) != 0) text += (text.empty() ? "" : ", ") + std::string(name);
  }
  return text.empty() ? "none" : text;
}

std::string ProxyUsageText(BG_JOB_PROXY_USAGE usage) {
  switch (usage) {
    case BG_JOB_PROXY_USAGE_PRECONFIG:
      return "preconfigured";
    case BG_JOB_PROXY_USAGE_NO_PROXY:
      return "none";
    case BG_JOB_PROXY_USAGE_OVERRIDE:
      return "override";
    case BG_JOB_PROXY_USAGE_AUTODETECT:
      return "autodetect";
  }
  return "unknown";
}

std::string ProgressLine(UINT64 done, const std::optional<UINT64>& total) {
  if (!total) return FormatBytes(done) + " (" + std::to_string(done) + " bytes) of unknown";
  return FormatPercent(done, *total) + ", " + std::to_string(done) + " of " +
         std::to_string(*total) + " bytes (" + FormatBytes(*total) + ")";
}

std::string RangesText(const std::vector<BG_FILE_RANGE>& ranges) {
  std::string text;
  for (const BG_FILE_RANGE& range : ranges) {
    if (!text.empty()) text += ", ";
    text += std::to_string(range.InitialOffset) + "+";
    text += range.Length == BG_LENGTH_TO_EOF ? "end" : std::to_string(range.Length);
  }
  return text.empty() ? "none" : text;
}

std::string RangesJson(const std::vector<BG_FILE_RANGE>& ranges) {
  std::string text;
  for (const BG_FILE_RANGE& range : ranges) {
    if (!text.empty()) text += ',';
    text += "{\"offset\":" + std::to_string(range.InitialOffset) + ",\"length\":" +
            (range.Length == BG_LENGTH_TO_EOF ? "null" : std::to_string(range.Length)) + "}";
  }
  return "[" + text + "]";
}

class ShowWriter {
 public:
  explicit ShowWriter(std::FILE* out) : out_(out) {}
  void Field(const std::string& label, const std::string& value) {
    text_ += label + ":" + std::string(label.size() < 20 ? 20 - label.size() : 1, ' ') +
             Printable(value) + "\n";
  }
  void Line(const std::string& line) { text_ += line + "\n"; }
  bool Write() { return std::fwrite(text_.data(), 1, text_.size(), out_) == text_.size(); }

 private:
  std::FILE* out_;
  std::string text_;
};

void WriteText(const JobRow& row, const BITS::CJobSnapshot& snapshot, const JobDetails& details,
               const std::vector<FileDetails>& files, ShowWriter& out) {
  out.Field("ID", RegistryJobId(row.id));
  out.Field("Name", row.name);
  out.Field("Description", Utf8(snapshot.m_description));
  out.Field("State", JobStateText(row.state));
  out.Field("Priority", PriorityText(row.priority));
  out.Field("Owner", Utf8(snapshot.m_owner));
  out.Field("Files", std::to_string(row.files_done) + " of " + std::to_string(row.files_total) +
                         " transferred");
  out.Field("Bytes", ProgressLine(row.bytes_done, row.bytes_total));
  out.Field("Created", TimeText(details.times.CreationTime));
  out.Field("Modified", TimeText(details.times.ModificationTime));
  const std::string transferred = TimeText(details.times.TransferCompletionTime);
  out.Field("Transferred", transferred.empty() ? "not yet" : transferred);
  out.Field("Errors", std::to_string(details.error_count));
  out.Field("Retry delay", FormatDuration(details.retry_delay));
  out.Field("No-progress timeout", FormatDuration(details.no_progress_timeout));
  out.Field("Notify flags", NotifyFlagsText(details.notify_flags));
  out.Field("Notify program", Utf8(snapshot.m_notifyProgram));
  out.Field("Notify command", Utf8(snapshot.m_notifyParameters));
  out.Field("Proxy", ProxyUsageText(snapshot.m_proxyUsage));
  out.Field("Proxy list", Utf8(snapshot.m_proxyList));
  out.Field("Proxy bypass", Utf8(snapshot.m_proxyBypassList));
  out.Field("Custom headers", Utf8(snapshot.m_customHeaders));
  if (row.error) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(row.error->code));
    out.Field("Error", row.error->description);
    out.Field("Error code", code);
    out.Field("Error context", row.error->context_description);
    out.Field("Error protocol", row.error->protocol);
    out.Field("Error file", row.error->url);
  } else {
    out.Field("Error", "none");
  }
  for (std::size_t i = 0; i < row.files.size(); ++i) {
    const FileRow& file = row.files[i];
    out.Line("File " + std::to_string(i + 1) + ":");
    out.Field("  URL", file.url);
    out.Field("  Destination", file.destination);
    out.Field("  Temporary file", i < files.size() ? files[i].temporary_name : "");
    out.Field("  Bytes", ProgressLine(file.bytes_done, file.bytes_total));
    out.Field("  Transferred", file.completed ? "yes" : "no");
    out.Field("  Filled ranges", i < files.size() ? RangesText(files[i].filled) : "none");
  }
}

std::string JsonText(const JobRow& row, const BITS::CJobSnapshot& snapshot,
                     const JobDetails& details, const std::vector<FileDetails>& files) {
  std::vector<std::string> extras;
  for (const FileDetails& file : files) {
    extras.push_back("\"temporary_name\":" + JsonString(file.temporary_name) +
                     ",\"filled_ranges\":" + RangesJson(file.filled));
  }
  const auto time = [](const FILETIME& when) {
    const std::string text = TimeText(when);
    return text.empty() ? std::string("null") : JsonString(text);
  };
  return "{\"format\":1," + JobRowFields(row, extras) +
         ",\"description\":" + JsonString(Utf8(snapshot.m_description)) +
         ",\"owner\":" + JsonString(Utf8(snapshot.m_owner)) +
         ",\"created\":" + time(details.times.CreationTime) +
         ",\"modified\":" + time(details.times.ModificationTime) +
         ",\"transferred\":" + time(details.times.TransferCompletionTime) +
         ",\"error_count\":" + std::to_string(details.error_count) +
         ",\"retry_delay_seconds\":" + std::to_string(details.retry_delay) +
         ",\"no_progress_timeout_seconds\":" + std::to_string(details.no_progress_timeout) +
         ",\"notify_flags\":" + std::to_string(details.notify_flags) +
         ",\"notify_program\":" + JsonString(Utf8(snapshot.m_notifyProgram)) +
         ",\"notify_command\":" + JsonString(Utf8(snapshot.m_notifyParameters)) +
         ",\"proxy_usage\":" + JsonString(ProxyUsageText(snapshot.m_proxyUsage)) +
         ",\"proxy_list\":" + JsonString(Utf8(snapshot.m_proxyList)) +
         ",\"proxy_bypass\":" + JsonString(Utf8(snapshot.m_proxyBypassList)) +
         ",\"custom_headers\":" + JsonString(Utf8(snapshot.m_customHeaders)) + "}\n";
}

}  // namespace

int RunShow(const BITS::CManager& manager, const CommandLine& line, std::FILE* out) {
  Selection selection = SelectJobs(manager, line.operands, line.name);
  if (selection.status != kExitSuccess) {
    ReportError(selection.error);
    return selection.status;
  }
  const BITS::CJob& job = *selection.jobs.front();
  JobRow row;
  if (HRESULT hr = ReadJobRow(job, kEveryFile, &row); FAILED(hr)) {
    ReportError("cannot read the job: " + ServiceText(manager, hr));
    return kExitQueueUnusable;
  }
  BITS::CJobSnapshot snapshot(job, manager);
  snapshot.GatherThroughDescription();
  snapshot.GatherDisplayName();
  snapshot.GatherRest();
  JobDetails details;
  job->GetTimes(&details.times);
  job->GetNotifyFlags(&details.notify_flags);
  job->GetMinimumRetryDelay(&details.retry_delay);
  job->GetNoProgressTimeout(&details.no_progress_timeout);
  job->GetErrorCount(&details.error_count);
  std::vector<FileDetails> files;
  for (const BITS::CFile& file : snapshot.m_files) {
    FileDetails file_details;
    if (file) {
      BITS::CFileSnapshot file_snapshot(file);
      file_snapshot.Gather();
      file_details.filled = file_snapshot.m_filledRanges;
      if (file_snapshot.m_file3) {
        std::u16string temporary;
        BITS::ReceiveText(
            temporary, [&](LPWSTR* name) { return file_snapshot.m_file3->GetTemporaryName(name); });
        file_details.temporary_name = Utf8(temporary);
      }
    }
    files.push_back(std::move(file_details));
  }
  bool written = false;
  if (line.json) {
    const std::string text = JsonText(row, snapshot, details, files);
    written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
  } else {
    ShowWriter writer(out);
    WriteText(row, snapshot, details, files, writer);
    written = writer.Write();
  }
  if (!written || std::fflush(out) != 0) {
    ReportError("cannot write the job's properties");
    return kExitJobFailed;
  }
  return kExitSuccess;
}
