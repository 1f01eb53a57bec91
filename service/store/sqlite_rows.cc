// Encoding and decoding of the store's rows, and the mapping of SQLite's result codes.
#include "service/store/sqlite_rows.h"

#include <algorithm>
#include <bit>

#include "service/store/process_identity.h"
#include "service/store/store_errors.h"

// Carries jobs, files, transferrers and due commands between records and statements by position
// alone; no column name is looked up here. Binders append parameters in the order of the column
// lists in sqlite_rows.h, and readers take result columns from left to right, both moving counters
// kept in the Statement. A column added, dropped or moved must therefore change in its list, its
// binder and its reader together. Binding also relies on the statement having been reset since its
// last use, or positions would run on from the old ones.
static_assert(std::endian::native == std::endian::little,
              "texts are stored as UTF-16LE code units, copied as they are in memory");
static_assert(sizeof(GUID) == 16, "job ids are stored as their 16 bytes");

// Meant for failures only: SQLITE_OK, SQLITE_ROW and SQLITE_DONE have no case and would come back
// as E_FAIL, so callers test for them first.
HRESULT StoreError(int code) {
  // A read-only connection meets a journal that needs undoing (SQLite's "hot" journal, or a
  // log whose index must be rebuilt): no permission is lacking, the store waits for a writer.
  if (code == SQLITE_READONLY_ROLLBACK || code == SQLITE_READONLY_RECOVERY) {
    return kStoreUnfinishedChange;
  }
  // An extended code keeps its primary code in the low byte. SQLITE_READONLY_ROLLBACK is 776, and
  // 776 & 0xFF is 8, plain SQLITE_READONLY, so the two codes above have to be matched before this
  // masking or they would read as E_ACCESSDENIED.
  switch (code & 0xFF) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return kStoreCorrupt;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return kStoreBusy;
    case SQLITE_NOMEM:
      return E_OUTOFMEMORY;
    case SQLITE_PERM:
    case SQLITE_READONLY:
    case SQLITE_AUTH:
      return E_ACCESSDENIED;
    case SQLITE_FULL:
      return kStoreFull;
    case SQLITE_CANTOPEN:
      return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
    case SQLITE_IOERR:
      return HRESULT_FROM_WIN32(ERROR_IO_DEVICE);
    default:
      return E_FAIL;
  }
}

// A count of 3 gives "?, ?, ?"; zero gives an empty text.
std::string Placeholders(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += i == 0 ? "?" : ", ?";
  return text;
}

namespace {

// Each variable as NAME=VALUE and a NUL, which no name or value of an environment holds.
std::string EncodeEnvironment(const ClientEnvironment& environment) {
  // A=1 and B=2 become eight bytes, each entry closed by its own NUL. With no variables the result
  // is empty, which BindBytes stores as an empty blob, as the NOT NULL column requires.
  std::string bytes;
  for (const auto& [name, value] : environment.variables) {
    bytes += name;
    bytes += '=';
    bytes += value;
    bytes += '\0';
  }
  return bytes;
}

// Takes only the variables a job carries, whatever else an edited store holds.
ClientEnvironment DecodeEnvironment(std::string_view bytes) {
  ClientEnvironment environment;
  while (!bytes.empty()) {
    // With no NUL left, find gives npos and the minimum makes all the remaining bytes the last
    // entry.
    const std::size_t end = std::min(bytes.find('\0'), bytes.size());
    const std::string_view entry = bytes.substr(0, end);
    // Skips the NUL too, but never past the end: for "A=1" without a NUL, end is 3 and min(4, 3)
    // removes just the 3 bytes there are, which ends the loop.
    bytes.remove_prefix(std::min(end + 1, bytes.size()));
    // The first '=' divides the entry, so a value may itself contain '='.
    const std::size_t equals = entry.find('=');
    if (equals == std::string_view::npos || !IsClientVariable(entry.substr(0, equals))) continue;
    const std::string_view value = entry.substr(equals + 1);
    // A variable stored with an empty value reads back as absent.
    if (!value.empty()) environment.variables.emplace(entry.substr(0, equals), value);
  }
  return environment;
}

// A transferrer's token column: anything but a token's 16 bytes names nobody.
void ReadToken(Statement* statement, ProcessIdentity* transferrer) {
  // A NULL column reads as an empty string, fails the size test and leaves the token as the new
  // identity had it.
  if (std::string token = statement->ReadBytes(); token.size() == transferrer->token.size()) {
    std::memcpy(transferrer->token.data(), token.data(), token.size());
  }
}

}  // namespace

// The view points into `transferrer`, which must outlive it; BindBytes has SQLite copy the bytes,
// so living until that call returns is enough there.
std::string_view TokenBytes(const ProcessIdentity& transferrer) {
  return {reinterpret_cast<const char*>(transferrer.token.data()), transferrer.token.size()};
}

// Fills 40 positions (kJobColumnCount): 36 common columns, then the token at 37, the two deadlines
// and the environment. A parameter bound afterwards is number 41. The first version's pid and
// start time are not written.
void BindJob(Statement* statement, const JobRecord& job) {
  statement->Bind(job.id)
      .Bind(job.type)
      .Bind(job.state)
      .Bind(job.display_name)
      .Bind(job.description)
      .Bind(job.priority)
      .Bind(job.notify_flags)
      .Bind(job.notify_program)
      .Bind(job.notify_parameters)
      .Bind(job.retry_delay_seconds)
      .Bind(job.no_progress_timeout_seconds)
      .Bind(job.maximum_download_seconds)
      .BindOptional(job.custom_headers)
      .Bind(job.proxy_usage)
      .BindOptional(job.proxy_list)
      .BindOptional(job.proxy_bypass_list)
      .Bind(job.security_flags)
      .Bind(job.file_acl_flags)
      .Bind(job.owner)
      .Bind(job.cost_flags)
      .Bind(job.notification_clsid)
      .Bind(job.dynamic_content)
      .Bind(job.high_performance)
      .Bind(static_cast<std::int64_t>(job.maximum_download_size))
      .Bind(job.minimum_notification_interval_ms)
      .Bind(job.on_demand)
      .Bind(static_cast<std::int64_t>(job.creation_time))
      .Bind(static_cast<std::int64_t>(job.modification_time))
      .Bind(static_cast<std::int64_t>(job.completion_time))
      .Bind(job.error_count)
      .Bind(job.failure.code)
      .Bind(job.failure.context)
      .Bind(job.failure.file_index)
      .BindUtf8(job.failure.protocol)
      .BindUtf8(job.failure.detail)
      .Bind(job.file_count);
  // A default token means no transferrer and is stored as NULL. Both branches use exactly one
  // position, which keeps the deadlines at 38 and 39.
  if (job.transferrer.token == ProcessIdentity::Token{}) {
    statement->BindNull();
  } else {
    statement->BindBytes(TokenBytes(job.transferrer));
  }
  statement->Bind(job.retry_at)
      .Bind(job.no_progress_since)
      .BindBytes(EncodeEnvironment(job.environment));
}

GUID ReadJobId(Statement* statement) { return statement->ReadGuid(); }

// Reads 42 columns: the common 36 and the six of kReadColumnsOfVersion1 or kReadColumnsOfVersion2.
// Each read advances the position, so the order of these lines is the order of the columns.
JobRecord ReadJob(Statement* statement) {
  JobRecord job;
  job.id = statement->ReadGuid();
  job.type = static_cast<BG_JOB_TYPE>(statement->ReadInt());
  job.state = static_cast<BG_JOB_STATE>(statement->ReadInt());
  job.display_name = statement->ReadText();
  job.description = statement->ReadText();
  job.priority = static_cast<BG_JOB_PRIORITY>(statement->ReadInt());
  job.notify_flags = static_cast<ULONG>(statement->ReadInt());
  job.notify_program = statement->ReadText();
  job.notify_parameters = statement->ReadText();
  job.retry_delay_seconds = static_cast<ULONG>(statement->ReadInt());
  job.no_progress_timeout_seconds = static_cast<ULONG>(statement->ReadInt());
  job.maximum_download_seconds = static_cast<ULONG>(statement->ReadInt());
  job.custom_headers = statement->ReadOptionalText();
  job.proxy_usage = static_cast<BG_JOB_PROXY_USAGE>(statement->ReadInt());
  job.proxy_list = statement->ReadOptionalText();
  job.proxy_bypass_list = statement->ReadOptionalText();
  job.security_flags = static_cast<ULONG>(statement->ReadInt());
  job.file_acl_flags = static_cast<DWORD>(statement->ReadInt());
  job.owner = statement->ReadText();
  job.cost_flags = static_cast<DWORD>(statement->ReadInt());
  job.notification_clsid = statement->ReadGuid();
  job.dynamic_content = statement->ReadInt() != 0;
  job.high_performance = statement->ReadInt() != 0;
  // SQLite's integers are signed, so BindJob's cast stores a size with all bits set as -1, and
  // this cast restores it.
  job.maximum_download_size = static_cast<UINT64>(statement->ReadInt());
  job.minimum_notification_interval_ms = static_cast<DWORD>(statement->ReadInt());
  job.on_demand = statement->ReadInt() != 0;
  job.creation_time = static_cast<std::uint64_t>(statement->ReadInt());
  job.modification_time = static_cast<std::uint64_t>(statement->ReadInt());
  job.completion_time = static_cast<std::uint64_t>(statement->ReadInt());
  job.error_count = static_cast<ULONG>(statement->ReadInt());
  job.failure.code = static_cast<HRESULT>(statement->ReadInt());
  job.failure.context = static_cast<BG_ERROR_CONTEXT>(statement->ReadInt());
  job.failure.file_index = statement->ReadInt();
  job.failure.protocol = statement->ReadUtf8();
  job.failure.detail = statement->ReadUtf8();
  job.file_count = statement->ReadInt();
  // For a first version's store the query supplies NULL here and the pid and start time last; for
  // the current version it supplies the token here and zeros last. One reader thus serves both.
  ReadToken(statement, &job.transferrer);
  job.retry_at = statement->ReadInt();
  job.no_progress_since = statement->ReadInt();
  job.environment = DecodeEnvironment(statement->ReadBytes());
  job.transferrer.legacy_pid = statement->ReadInt();
  job.transferrer.legacy_start_ticks = statement->ReadInt();
  return job;
}

// The three identity columns are adjacent here, whereas in a job's row the deadlines and the
// environment stand between the token and the pid.
ProcessIdentity ReadTransferrer(Statement* statement) {
  ProcessIdentity transferrer;
  ReadToken(statement, &transferrer);
  transferrer.legacy_pid = statement->ReadInt();
  transferrer.legacy_start_ticks = statement->ReadInt();
  return transferrer;
}

DueCommand ReadDueCommand(Statement* statement) {
  DueCommand due;
  due.job = statement->ReadGuid();
  due.event = static_cast<NotifyEvent>(statement->ReadInt());
  return due;
}

// Takes nine positions and leaves out the job's id, which the caller must bind where its SQL
// expects it.
void BindFile(Statement* statement, const FileRecord& file) {
  statement->Bind(file.index)
      .Bind(file.remote_name)
      .Bind(file.local_name)
      .BindUtf8(file.temporary_name)
      .Bind(static_cast<std::int64_t>(file.bytes_total))
      .Bind(static_cast<std::int64_t>(file.filled))
      .BindUtf8(file.validator)
      .Bind(file.transferred)
      .Bind(file.completed);
}

// The record does not say which job it belongs to; the caller knows that from its query.
FileRecord ReadFile(Statement* statement) {
  FileRecord file;
  file.index = statement->ReadInt();
  file.remote_name = statement->ReadText();
  file.local_name = statement->ReadText();
  file.temporary_name = statement->ReadUtf8();
  file.bytes_total = static_cast<UINT64>(statement->ReadInt());
  file.filled = static_cast<UINT64>(statement->ReadInt());
  file.validator = statement->ReadUtf8();
  file.transferred = statement->ReadInt() != 0;
  file.completed = statement->ReadInt() != 0;
  return file;
}
