#include "service/store/sqlite_job_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "service/store/backed_shared_memory.h"
#include "service/store/clocks.h"
#include "service/store/process_identity.h"
#include "service/store/store_errors.h"

namespace {

static_assert(std::endian::native == std::endian::little,
              "texts are stored as UTF-16LE code units, copied as they are in memory");
static_assert(sizeof(GUID) == 16, "job ids are stored as their 16 bytes");

constexpr int kBusyTimeoutMs = 5000;

// SQLite would begin every page cache (each connection's, and each temporary table's that a
// statement builds) with room for 20 pages in one allocation that it writes through at once:
// 87 KB resident per cache from its first page on, where a store this small uses a few pages.
// Without that first allocation pages are allocated as they are read. Set before SQLite sets
// itself up, which the first connection of the process does; once SQLite is set up (by
// someone else) the call fails and changes nothing.
void ConfigureSqlite() {
  [[maybe_unused]] static const bool configured =
      sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0) == SQLITE_OK;
}

// size_sum(X): the sum of the integers X, held at the ends of 64 bits instead of failing as
// sum() does when it overflows: a server may declare a size up to 63 bits for each of a job's
// files, and a job's progress is read all the same. Exact below that bound; 0 for no rows.
void SizeSumStep(sqlite3_context* context, int /*argc*/, sqlite3_value** argv) {
  auto* sum = static_cast<std::int64_t*>(sqlite3_aggregate_context(context, sizeof(std::int64_t)));
  if (sum == nullptr) {
    sqlite3_result_error_nomem(context);
    return;
  }
  const std::int64_t value = sqlite3_value_int64(argv[0]);
  if (__builtin_add_overflow(*sum, value, sum)) {
    *sum = value < 0 ? std::numeric_limits<std::int64_t>::min()
                     : std::numeric_limits<std::int64_t>::max();
  }
}

void SizeSumFinal(sqlite3_context* context) {
  auto* sum = static_cast<std::int64_t*>(sqlite3_aggregate_context(context, 0));
  sqlite3_result_int64(context, sum == nullptr ? 0 : *sum);
}

HRESULT StoreError(int code) {
  // A read-only connection meets a journal that needs undoing (SQLite's "hot" journal, or a
  // log whose index must be rebuilt): no permission is lacking, the store waits for a writer.
  if (code == SQLITE_READONLY_ROLLBACK || code == SQLITE_READONLY_RECOVERY) {
    return kStoreUnfinishedChange;
  }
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

// One prepared statement, reset after every use so that it holds no read transaction open.
class Statement {
 public:
  Statement() = default;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(statement_); }

  int Prepare(sqlite3* database, std::string_view sql) {
    return sqlite3_prepare_v3(database, sql.data(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &statement_, nullptr);
  }

  // Binding: positions count from 1, in the order of the statement's parameters.
  Statement& Bind(std::int64_t value) {
    sqlite3_bind_int64(statement_, ++bound_, value);
    return *this;
  }
  Statement& Bind(const GUID& id) {
    sqlite3_bind_blob(statement_, ++bound_, &id, sizeof id, SQLITE_TRANSIENT);
    return *this;
  }
  Statement& Bind(std::u16string_view text) {
    // A non-null pointer, so that an empty text is stored as an empty blob, not as NULL.
    static constexpr char16_t kEmpty[] = u"";
    sqlite3_bind_blob(statement_, ++bound_, text.empty() ? kEmpty : text.data(),
                      static_cast<int>(text.size() * sizeof(char16_t)), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& BindOptional(const std::optional<std::u16string>& text) {
    if (text) return Bind(std::u16string_view(*text));
    sqlite3_bind_null(statement_, ++bound_);
    return *this;
  }
  Statement& BindUtf8(std::string_view text) {
    sqlite3_bind_text(statement_, ++bound_, text.data(), static_cast<int>(text.size()),
                      SQLITE_TRANSIENT);
    return *this;
  }
  Statement& BindBytes(std::string_view bytes) {
    // As for texts: an empty blob, not NULL.
    sqlite3_bind_blob(statement_, ++bound_, bytes.empty() ? "" : bytes.data(),
                      static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& BindNull() {
    sqlite3_bind_null(statement_, ++bound_);
    return *this;
  }

  // SQLITE_ROW, SQLITE_DONE or a failure. Each row is read from its first column.
  int Step() {
    read_ = 0;
    return sqlite3_step(statement_);
  }

  // Ends a use: clears bindings and the read position.
  void Reset() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
    bound_ = 0;
    read_ = 0;
  }

  // Reading: columns in the order of the statement's result.
  std::int64_t ReadInt() { return sqlite3_column_int64(statement_, read_++); }
  GUID ReadGuid() {
    GUID id = GUID_NULL;
    if (sqlite3_column_bytes(statement_, read_) == sizeof id) {
      std::memcpy(&id, sqlite3_column_blob(statement_, read_), sizeof id);
    }
    ++read_;
    return id;
  }
  std::u16string ReadText() {
    const void* data = sqlite3_column_blob(statement_, read_);
    int bytes = sqlite3_column_bytes(statement_, read_);
    ++read_;
    if (data == nullptr) return {};
    return std::u16string(static_cast<const char16_t*>(data), bytes / sizeof(char16_t));
  }
  std::optional<std::u16string> ReadOptionalText() {
    if (sqlite3_column_type(statement_, read_) == SQLITE_NULL) {
      ++read_;
      return std::nullopt;
    }
    return ReadText();
  }
  std::string ReadBytes() {
    const void* data = sqlite3_column_blob(statement_, read_);
    int bytes = sqlite3_column_bytes(statement_, read_);
    ++read_;
    if (data == nullptr) return {};
    return std::string(static_cast<const char*>(data), static_cast<std::size_t>(bytes));
  }
  std::string ReadUtf8() {
    const unsigned char* data = sqlite3_column_text(statement_, read_);
    int bytes = sqlite3_column_bytes(statement_, read_);
    ++read_;
    if (data == nullptr) return {};
    return std::string(reinterpret_cast<const char*>(data), bytes);
  }

 private:
  sqlite3_stmt* statement_ = nullptr;
  int bound_ = 0;
  int read_ = 0;
};

// Resets the statement at the end of a scope, whatever path leaves it.
class StatementUse {
 public:
  explicit StatementUse(Statement& statement) : statement_(statement) {}
  StatementUse(const StatementUse&) = delete;
  StatementUse& operator=(const StatementUse&) = delete;
  ~StatementUse() { statement_.Reset(); }
  Statement* operator->() { return &statement_; }

 private:
  Statement& statement_;
};

constexpr std::string_view kCreateSchema = R"sql(
CREATE TABLE jobs (
  id BLOB PRIMARY KEY NOT NULL,
  type INTEGER NOT NULL,
  state INTEGER NOT NULL,
  display_name BLOB NOT NULL,
  description BLOB NOT NULL,
  priority INTEGER NOT NULL,
  notify_flags INTEGER NOT NULL,
  notify_program BLOB NOT NULL,
  notify_parameters BLOB NOT NULL,
  retry_delay INTEGER NOT NULL,
  no_progress_timeout INTEGER NOT NULL,
  maximum_download_time INTEGER NOT NULL,
  custom_headers BLOB,
  proxy_usage INTEGER NOT NULL,
  proxy_list BLOB,
  proxy_bypass_list BLOB,
  security_flags INTEGER NOT NULL,
  file_acl_flags INTEGER NOT NULL,
  owner BLOB NOT NULL,
  cost_flags INTEGER NOT NULL,
  notification_clsid BLOB NOT NULL,
  dynamic_content INTEGER NOT NULL,
  high_performance INTEGER NOT NULL,
  maximum_download_size INTEGER NOT NULL,
  minimum_notification_interval INTEGER NOT NULL,
  on_demand INTEGER NOT NULL,
  creation_time INTEGER NOT NULL,
  modification_time INTEGER NOT NULL,
  completion_time INTEGER NOT NULL,
  error_count INTEGER NOT NULL,
  failure_code INTEGER NOT NULL,
  failure_context INTEGER NOT NULL,
  failure_file INTEGER NOT NULL,
  failure_protocol TEXT NOT NULL,
  failure_detail TEXT NOT NULL,
  file_count INTEGER NOT NULL,
  -- In the order, and with the defaults, that the change from the first version gives them.
  -- The token of the process that transfers the job (process_identity.h); NULL for none.
  transferrer_token BLOB,
  -- Wall-clock nanoseconds since 1970 (clocks.h).
  retry_at_unix_ns INTEGER NOT NULL DEFAULT 0,
  no_progress_since_unix_ns INTEGER NOT NULL DEFAULT 0,
  -- The client's variables (client_environment.h), each NAME=VALUE and a NUL.
  client_environment BLOB NOT NULL DEFAULT x''
) WITHOUT ROWID;
CREATE INDEX jobs_by_state ON jobs(state);
CREATE INDEX jobs_by_transferrer ON jobs(transferrer_token);
CREATE TABLE files (
  job_id BLOB NOT NULL,
  position INTEGER NOT NULL,
  remote_name BLOB NOT NULL,
  local_name BLOB NOT NULL,
  temporary_name TEXT NOT NULL,
  bytes_total INTEGER NOT NULL,
  filled INTEGER NOT NULL,
  validator TEXT NOT NULL,
  transferred INTEGER NOT NULL,
  completed INTEGER NOT NULL,
  PRIMARY KEY (job_id, position)
) WITHOUT ROWID;
-- The number of listed (not final) jobs, kept by triggers so that the per-user limit costs
-- one row read, not a count over the queue.
CREATE TABLE listed_jobs (count INTEGER NOT NULL);
INSERT INTO listed_jobs VALUES (0);
CREATE TRIGGER listed_on_insert AFTER INSERT ON jobs WHEN NEW.state NOT IN (7, 8)
  BEGIN UPDATE listed_jobs SET count = count + 1; END;
CREATE TRIGGER listed_on_delete AFTER DELETE ON jobs WHEN OLD.state NOT IN (7, 8)
  BEGIN UPDATE listed_jobs SET count = count - 1; END;
CREATE TRIGGER listed_on_final AFTER UPDATE OF state ON jobs
  WHEN OLD.state NOT IN (7, 8) AND NEW.state IN (7, 8)
  BEGIN UPDATE listed_jobs SET count = count - 1; END;
CREATE TRIGGER listed_on_revival AFTER UPDATE OF state ON jobs
  WHEN OLD.state IN (7, 8) AND NEW.state NOT IN (7, 8)
  BEGIN UPDATE listed_jobs SET count = count + 1; END;
)sql";

// The notify command lines that are due (job_state_machine.h): a row per job whose move to
// TRANSFERRED or ERROR asked for its program, until a process takes it to run the program.
// Added to a store of the current version as it is opened for writing: older programs never
// name it, and readers never need it.
constexpr std::string_view kCreateDueCommands =
    "CREATE TABLE IF NOT EXISTS due_commands (job_id BLOB PRIMARY KEY NOT NULL, "
    "event INTEGER NOT NULL) WITHOUT ROWID";

// The listing's order (JobStore::LoadListingPage), so that a page of it costs a few steps of
// the index per job rather than a sort of the queue. Added, like the table above, as a writer
// opens the store; a reader of a store without it lists the queue in one sort.
constexpr std::string_view kCreateListingIndex =
    "CREATE INDEX IF NOT EXISTS jobs_by_age ON jobs(creation_time, id)";

// The first version's store, and how it becomes the current one (Migrate).
constexpr int kVersion1 = 1;
constexpr std::string_view kAddColumnsOfVersion2 = R"sql(
ALTER TABLE jobs ADD COLUMN transferrer_token BLOB;
ALTER TABLE jobs ADD COLUMN retry_at_unix_ns INTEGER NOT NULL DEFAULT 0;
ALTER TABLE jobs ADD COLUMN no_progress_since_unix_ns INTEGER NOT NULL DEFAULT 0;
ALTER TABLE jobs ADD COLUMN client_environment BLOB NOT NULL DEFAULT x'';
)sql";
constexpr std::string_view kDropColumnsOfVersion1 = R"sql(
DROP INDEX jobs_by_transferrer;
ALTER TABLE jobs DROP COLUMN retry_at;
ALTER TABLE jobs DROP COLUMN no_progress_since;
ALTER TABLE jobs DROP COLUMN transferrer_pid;
ALTER TABLE jobs DROP COLUMN transferrer_start;
CREATE INDEX jobs_by_transferrer ON jobs(transferrer_token);
)sql";

// The columns of both versions, in the order of BindJob and ReadJob.
constexpr std::string_view kCommonJobColumns =
    "id, type, state, display_name, description, priority, notify_flags, notify_program, "
    "notify_parameters, retry_delay, no_progress_timeout, maximum_download_time, "
    "custom_headers, proxy_usage, proxy_list, proxy_bypass_list, security_flags, "
    "file_acl_flags, owner, cost_flags, notification_clsid, dynamic_content, high_performance, "
    "maximum_download_size, minimum_notification_interval, on_demand, creation_time, "
    "modification_time, completion_time, error_count, failure_code, failure_context, "
    "failure_file, failure_protocol, failure_detail, file_count";
// What BindJob writes after them.
constexpr std::string_view kJobColumnsOfVersion2 =
    ", transferrer_token, retry_at_unix_ns, no_progress_since_unix_ns, client_environment";
constexpr int kJobColumnCount = 40;
// What ReadJob reads after them, in each version: the identity, the deadlines and the
// environment, then the first version's identity. A first version's deadlines are of another
// clock and read as none.
constexpr std::string_view kReadColumnsOfVersion1 =
    ", NULL, 0, 0, x'', transferrer_pid, transferrer_start";
constexpr std::string_view kReadColumnsOfVersion2 =
    ", transferrer_token, retry_at_unix_ns, no_progress_since_unix_ns, client_environment, 0, 0";

// The states of a resumed job: QUEUED, CONNECTING, TRANSFERRING, TRANSIENT_ERROR.
const std::string kResumedStates =
    std::to_string(BG_JOB_STATE_QUEUED) + ", " + std::to_string(BG_JOB_STATE_CONNECTING) + ", " +
    std::to_string(BG_JOB_STATE_TRANSFERRING) + ", " + std::to_string(BG_JOB_STATE_TRANSIENT_ERROR);

// The ids one query of LoadJobs asks for.
constexpr std::size_t kIdsPerLoad = 64;

constexpr std::string_view kFileColumns =
    "position, remote_name, local_name, temporary_name, bytes_total, filled, validator, "
    "transferred, completed";
// The columns of a file that its transfer owns (UpdateFileTransfer).
constexpr std::string_view kFileTransferColumns =
    "temporary_name, bytes_total, filled, validator, transferred";

std::string Placeholders(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += i == 0 ? "?" : ", ?";
  return text;
}

// Each variable as NAME=VALUE and a NUL, which no name or value of an environment holds.
std::string EncodeEnvironment(const ClientEnvironment& environment) {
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
    const std::size_t end = std::min(bytes.find('\0'), bytes.size());
    const std::string_view entry = bytes.substr(0, end);
    bytes.remove_prefix(std::min(end + 1, bytes.size()));
    const std::size_t equals = entry.find('=');
    if (equals == std::string_view::npos || !IsClientVariable(entry.substr(0, equals))) continue;
    const std::string_view value = entry.substr(equals + 1);
    if (!value.empty()) environment.variables.emplace(entry.substr(0, equals), value);
  }
  return environment;
}

// A transferrer's token as its column holds it.
std::string_view TokenBytes(const ProcessIdentity& transferrer) {
  return {reinterpret_cast<const char*>(transferrer.token.data()), transferrer.token.size()};
}

// In the order of kCommonJobColumns and kJobColumnsOfVersion2.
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

// A transferrer's token column: anything but a token's 16 bytes names nobody.
void ReadToken(Statement* statement, ProcessIdentity* transferrer) {
  if (std::string token = statement->ReadBytes(); token.size() == transferrer->token.size()) {
    std::memcpy(transferrer->token.data(), token.data(), token.size());
  }
}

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
  ReadToken(statement, &job.transferrer);
  job.retry_at = statement->ReadInt();
  job.no_progress_since = statement->ReadInt();
  job.environment = DecodeEnvironment(statement->ReadBytes());
  job.transferrer.legacy_pid = statement->ReadInt();
  job.transferrer.legacy_start_ticks = statement->ReadInt();
  return job;
}

// A transferrer as LoadResumedTransferrers selects it: the token, then the first version's pid
// and start time.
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

// In the order of kFileColumns.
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

// Steps `statement` to its end, reading each row with `read`; leaves `rows` empty on failure.
template <typename Record>
HRESULT ReadAllRows(Statement* statement, Record (*read)(Statement*), std::vector<Record>* rows) {
  rows->clear();
  int rc;
  while ((rc = statement->Step()) == SQLITE_ROW) rows->push_back(read(statement));
  if (rc != SQLITE_DONE) {
    rows->clear();
    return StoreError(rc);
  }
  return S_OK;
}

// Reads the one row `statement` gives with `read`; BG_E_NOT_FOUND when it gives none, and
// `row` left as it was on any failure.
template <typename Record>
HRESULT ReadOneRow(Statement* statement, Record (*read)(Statement*), Record* row) {
  int rc = statement->Step();
  if (rc == SQLITE_DONE) return BG_E_NOT_FOUND;
  if (rc != SQLITE_ROW) return StoreError(rc);
  *row = read(statement);
  return S_OK;
}

// `path` (absolute) as an SQLite URI filename: every byte but the unreserved ones and '/'
// percent-encoded, so that no '?', '#' or '%' in a name is read as URI syntax.
std::string FileUri(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file:";
  for (unsigned char c : path) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~' || c == '/') {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 0xF];
    }
  }
  return uri;
}

class SqliteJobStore final : public JobStore {
 public:
  // close_v2 leaves the connection to close itself once the statements (members, destroyed
  // after this body) are finalized.
  ~SqliteJobStore() override { sqlite3_close_v2(database_); }

  const std::string& path() const override { return path_; }

  // Opens the connection (`name` a path or, with SQLITE_OPEN_URI, a URI) and reads the
  // schema's version first: a file that is not a database fails here, before anything could
  // be written to it, and a newer store is refused untouched.
  HRESULT Connect(const std::string& name, int flags, int* version) {
    ConfigureSqlite();
    int rc = sqlite3_open_v2(name.c_str(), &database_,
                             flags | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX,
                             BackedSharedMemoryVfs());
    if (rc != SQLITE_OK) return StoreError(rc);
    sqlite3_extended_result_codes(database_, 1);
    sqlite3_busy_timeout(database_, kBusyTimeoutMs);
    rc = sqlite3_create_function_v2(database_, "size_sum", 1,
                                    SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_DIRECTONLY, nullptr,
                                    nullptr, SizeSumStep, SizeSumFinal, nullptr);
    if (rc != SQLITE_OK) return StoreError(rc);
    if (HRESULT hr = ReadSchemaVersion(version); FAILED(hr)) return hr;
    return *version > kJobStoreSchemaVersion ? kStoreNewerVersion : S_OK;
  }

  HRESULT Open(const std::string& path) {
    SetPath(path);
    int version = 0;
    if (HRESULT hr = Connect(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, &version);
        FAILED(hr)) {
      return hr;
    }
    if (HRESULT hr = Execute("PRAGMA journal_mode=WAL"); FAILED(hr)) return hr;
    if (HRESULT hr = Execute("PRAGMA synchronous=NORMAL"); FAILED(hr)) return hr;
    // Twice SQLite's default: room for the inner pages of the jobs, their files and the
    // listing's index of a full queue, which a listing steps through once per job, beside the
    // rows it reads. Pages are taken as they are read, so a process that reads little holds
    // little.
    if (HRESULT hr = Execute("PRAGMA cache_size=-4096"); FAILED(hr)) return hr;
    if (version == 0) {
      if (HRESULT hr = CreateSchema(); FAILED(hr)) return hr;
    } else if (HRESULT hr = CheckTables(); FAILED(hr)) {
      return hr;
    } else if (version < kJobStoreSchemaVersion) {
      if (HRESULT migrated = Migrate(); FAILED(migrated)) return migrated;
    }
    if (HRESULT hr = Execute(std::string(kCreateDueCommands).c_str()); FAILED(hr)) return hr;
    if (HRESULT hr = Execute(std::string(kCreateListingIndex).c_str()); FAILED(hr)) return hr;
    schema_version_ = kJobStoreSchemaVersion;
    return PrepareStatements();
  }

  // For ReadSqliteJobStore: never writes, creates no side file when `immutable` (SQLite
  // then neither locks nor looks for a write-ahead log). S_FALSE for a database that no
  // process has given a schema yet.
  HRESULT OpenForReading(const std::string& path, bool immutable) {
    SetPath(path);
    read_only_ = true;
    const std::string uri = FileUri(path) + (immutable ? "?mode=ro&immutable=1" : "?mode=ro");
    int version = 0;
    if (HRESULT hr = Connect(uri, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, &version); FAILED(hr)) {
      return hr;
    }
    if (version == 0) {
      bool empty = false;
      if (HRESULT hr = HasNoTables(&empty); FAILED(hr)) return hr;
      return empty ? S_FALSE : kStoreMissingTables;
    }
    if (HRESULT hr = CheckTables(); FAILED(hr)) return hr;
    // An older store is read as it is: a reader changes nothing.
    schema_version_ = version;
    return PrepareStatements();
  }

  // Runs `read` in one read transaction, so that all it reads is of one moment.
  HRESULT ReadSnapshot(const std::function<HRESULT(JobStore*)>& read) {
    return ReadTogether([&] { return read(this); });
  }

  HRESULT Write(const std::function<HRESULT()>& work) override { return Transact(work, false); }

  HRESULT WriteDurably(const std::function<HRESULT()>& work) override {
    return Transact(work, true);
  }

  HRESULT Checkpoint() override {
    const int rc =
        sqlite3_wal_checkpoint_v2(database_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    return rc == SQLITE_OK ? S_OK : StoreError(rc);
  }

  HRESULT ReadTogether(const std::function<HRESULT()>& work) override {
    if (write_depth_ > 0 || read_together_) return work();
    if (HRESULT hr = Execute("BEGIN"); FAILED(hr)) return hr;
    read_together_ = true;
    HRESULT hr = work();
    read_together_ = false;
    Execute("COMMIT");
    return hr;
  }

  HRESULT InsertJob(const JobRecord& record) override {
    if (HRESULT hr = PrepareToWrite(record); FAILED(hr)) return hr;
    StatementUse use(insert_job_);
    BindJob(use.operator->(), record);
    return Done(use->Step());
  }

  HRESULT UpdateJob(const JobRecord& record) override {
    if (HRESULT hr = PrepareToWrite(record); FAILED(hr)) return hr;
    StatementUse use(update_job_);
    BindJob(use.operator->(), record);
    use->Bind(record.id);
    if (HRESULT hr = Done(use->Step()); FAILED(hr)) return hr;
    return sqlite3_changes(database_) == 0 ? BG_E_NOT_FOUND : S_OK;
  }

  HRESULT LoadJob(const GUID& id, JobRecord* record) override {
    *record = JobRecord();
    StatementUse use(load_job_);
    use->Bind(id);
    HRESULT hr = ReadOneRow(use.operator->(), ReadJob, record);
    PlaceIdentity(record);
    return hr;
  }

  HRESULT LoadJobs(std::span<const GUID> ids, std::vector<JobRecord>* records) override {
    records->clear();
    for (std::size_t first = 0; first < ids.size(); first += kIdsPerLoad) {
      std::span<const GUID> part = ids.subspan(first, std::min(kIdsPerLoad, ids.size() - first));
      StatementUse use(load_jobs_);
      // Every placeholder is bound: the last id again fills those a short part leaves over,
      // and IN gives its row once.
      for (std::size_t i = 0; i < kIdsPerLoad; ++i) use->Bind(part[std::min(i, part.size() - 1)]);
      int rc;
      while ((rc = use->Step()) == SQLITE_ROW) {
        records->push_back(ReadJob(use.operator->()));
        PlaceIdentity(&records->back());
      }
      if (rc != SQLITE_DONE) {
        records->clear();
        return StoreError(rc);
      }
    }
    return S_OK;
  }

  HRESULT LoadListedJobIds(std::int64_t limit, std::vector<GUID>* ids) override {
    StatementUse use(load_listed_job_ids_);
    use->Bind(limit);
    return ReadAllRows(use.operator->(), ReadJobId, ids);
  }

  HRESULT LoadNewestListedKey(ListingKey* key, bool* found) override {
    *key = ListingKey();
    *found = false;
    StatementUse use(load_newest_listed_key_);
    int rc = use->Step();
    if (rc == SQLITE_DONE) return S_OK;
    if (rc != SQLITE_ROW) return StoreError(rc);
    key->creation_time = static_cast<std::uint64_t>(use->ReadInt());
    key->id = use->ReadGuid();
    *found = true;
    return S_OK;
  }

  HRESULT LoadListingPage(const ListingKey* after, const ListingKey& last,
                          std::uint64_t ended_since, std::int64_t limit, std::int64_t most_files,
                          std::vector<JobRecord>* records,
                          std::vector<std::optional<std::vector<FileRecord>>>* files) override {
    records->clear();
    files->clear();
    // A row per file read, one for a job without: `limit` jobs and the first row past them.
    // Bounded, so that a store without the listing's index sorts no more than a page.
    const std::int64_t rows_wanted = limit * std::max<std::int64_t>(most_files, 1) + 1;
    StatementUse use(load_listing_page_);
    use->Bind(most_files);
    // Before every job: no creation time is negative.
    if (after == nullptr) {
      use->Bind(std::int64_t{-1}).Bind(GUID_NULL);
    } else {
      use->Bind(static_cast<std::int64_t>(after->creation_time)).Bind(after->id);
    }
    use->Bind(static_cast<std::int64_t>(last.creation_time))
        .Bind(last.id)
        .Bind(static_cast<std::int64_t>(ended_since))
        .Bind(rows_wanted);
    // Each job's rows come together, its file's columns first; the page ends at the first row
    // of the job past it.
    std::int64_t rows = 0;
    bool past_page = false;
    int rc;
    while ((rc = use->Step()) == SQLITE_ROW) {
      ++rows;
      const bool has_file = use->ReadInt() != 0;
      const GUID job = use->ReadGuid();
      FileRecord file = ReadFile(use.operator->());
      if (!has_file || records->empty() || records->back().id != job) {
        if (static_cast<std::int64_t>(records->size()) == limit) {
          past_page = true;
          break;
        }
        records->push_back(ReadJob(use.operator->()));
        PlaceIdentity(&records->back());
        files->emplace_back(std::in_place);
      }
      if (has_file) (*files->back()).push_back(std::move(file));
    }
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
      records->clear();
      files->clear();
      return StoreError(rc);
    }
    // Cut short by the bound: the last job may have more files than it got.
    if (!past_page && rows == rows_wanted) files->back().reset();
    for (std::size_t i = 0; i < records->size(); ++i) {
      std::optional<std::vector<FileRecord>>& job_files = (*files)[i];
      if ((*records)[i].file_count > most_files) job_files.reset();
      // The files' key gives them in index order already; that is not the query's to promise.
      if (job_files) {
        std::stable_sort(
            job_files->begin(), job_files->end(),
            [](const FileRecord& a, const FileRecord& b) { return a.index < b.index; });
      }
    }
    return S_OK;
  }

  HRESULT LoadJobsClaimedBy(const ProcessIdentity& transferrer,
                            std::vector<JobRecord>* records) override {
    StatementUse use(load_claimed_jobs_);
    if (schema_version_ == kVersion1) {
      use->Bind(transferrer.legacy_pid).Bind(transferrer.legacy_start_ticks);
    } else {
      use->BindBytes(TokenBytes(transferrer));
    }
    HRESULT hr = ReadAllRows(use.operator->(), ReadJob, records);
    for (JobRecord& record : *records) PlaceIdentity(&record);
    return hr;
  }

  HRESULT LoadResumedTransferrers(std::vector<ProcessIdentity>* transferrers) override {
    StatementUse use(load_resumed_transferrers_);
    HRESULT hr = ReadAllRows(use.operator->(), ReadTransferrer, transferrers);
    for (ProcessIdentity& transferrer : *transferrers) PlaceIdentity(&transferrer);
    return hr;
  }

  HRESULT LoadResumedJobsOf(const ProcessIdentity& transferrer,
                            std::vector<JobRecord>* records) override {
    const bool nobody = transferrer.empty();
    StatementUse use(nobody ? load_resumed_jobs_of_nobody_ : load_resumed_jobs_of_);
    if (schema_version_ == kVersion1) {
      use->Bind(transferrer.legacy_pid).Bind(transferrer.legacy_start_ticks);
    } else if (!nobody) {
      use->BindBytes(TokenBytes(transferrer));
    }
    HRESULT hr = ReadAllRows(use.operator->(), ReadJob, records);
    for (JobRecord& record : *records) PlaceIdentity(&record);
    return hr;
  }

  HRESULT CountListedJobs(std::int64_t* count) override {
    *count = 0;
    StatementUse use(count_listed_jobs_);
    int rc = use->Step();
    if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? kStoreMissingTables : StoreError(rc);
    *count = use->ReadInt();
    return S_OK;
  }

  HRESULT PurgeFinalJobs(std::uint64_t modified_before) override {
    return Write([&] {
      {
        StatementUse use(purge_files_);
        use->Bind(static_cast<std::int64_t>(modified_before));
        if (HRESULT hr = Done(use->Step()); FAILED(hr)) return hr;
      }
      StatementUse use(purge_jobs_);
      use->Bind(static_cast<std::int64_t>(modified_before));
      return Done(use->Step());
    });
  }

  HRESULT InsertFile(const GUID& job, const FileRecord& file) override {
    StatementUse use(insert_file_);
    use->Bind(job);
    BindFile(use.operator->(), file);
    return Done(use->Step());
  }

  HRESULT UpdateFile(const GUID& job, const FileRecord& file) override {
    StatementUse use(update_file_);
    BindFile(use.operator->(), file);
    use->Bind(job).Bind(file.index);
    if (HRESULT hr = Done(use->Step()); FAILED(hr)) return hr;
    return sqlite3_changes(database_) == 0 ? BG_E_NOT_FOUND : S_OK;
  }

  HRESULT UpdateFileTransfer(const GUID& job, const FileRecord& file) override {
    StatementUse use(update_file_transfer_);
    use->BindUtf8(file.temporary_name)
        .Bind(static_cast<std::int64_t>(file.bytes_total))
        .Bind(static_cast<std::int64_t>(file.filled))
        .BindUtf8(file.validator)
        .Bind(file.transferred)
        .Bind(job)
        .Bind(file.index);
    if (HRESULT hr = Done(use->Step()); FAILED(hr)) return hr;
    return sqlite3_changes(database_) == 0 ? BG_E_NOT_FOUND : S_OK;
  }

  HRESULT LoadFiles(const GUID& job, std::vector<FileRecord>* files) override {
    StatementUse use(load_files_);
    use->Bind(job);
    return ReadAllRows(use.operator->(), ReadFile, files);
  }

  HRESULT LoadFile(const GUID& job, std::int64_t index, FileRecord* file) override {
    *file = FileRecord();
    StatementUse use(load_file_);
    use->Bind(job).Bind(index);
    return ReadOneRow(use.operator->(), ReadFile, file);
  }

  HRESULT LoadProgress(const GUID& job, StoredProgress* progress) override {
    *progress = StoredProgress();
    StatementUse use(load_progress_);
    use->Bind(job);
    int rc = use->Step();
    if (rc != SQLITE_ROW) return StoreError(rc);
    progress->files = use->ReadInt();
    progress->files_transferred = use->ReadInt();
    progress->files_of_unknown_size = use->ReadInt();
    progress->bytes_total = static_cast<UINT64>(use->ReadInt());
    progress->bytes_filled = static_cast<UINT64>(use->ReadInt());
    return S_OK;
  }

  HRESULT AddDueCommand(const GUID& job, NotifyEvent event) override {
    if (read_only_) return E_ACCESSDENIED;
    StatementUse use(add_due_command_);
    use->Bind(job).Bind(static_cast<std::int64_t>(event));
    return Done(use->Step());
  }

  HRESULT LoadDueCommands(std::vector<DueCommand>* due) override {
    due->clear();
    // A reader opens the store as it is, which may be without the table.
    if (read_only_) return S_OK;
    StatementUse use(load_due_commands_);
    return ReadAllRows(use.operator->(), ReadDueCommand, due);
  }

  HRESULT RemoveDueCommand(const GUID& job, bool* removed) override {
    *removed = false;
    if (read_only_) return E_ACCESSDENIED;
    StatementUse use(remove_due_command_);
    use->Bind(job);
    if (HRESULT hr = Done(use->Step()); FAILED(hr)) return hr;
    *removed = sqlite3_changes(database_) != 0;
    return S_OK;
  }

  HRESULT CheckForeignChanges(bool* changed) override {
    *changed = false;
    StatementUse use(data_version_);
    int rc = use->Step();
    if (rc != SQLITE_ROW) return StoreError(rc);
    std::int64_t version = use->ReadInt();
    *changed = version != data_version_seen_;
    data_version_seen_ = version;
    return S_OK;
  }

 private:
  void SetPath(const std::string& path) {
    path_ = path;
    const std::size_t slash = path.rfind('/');
    directory_ = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  }

  // An identity read from this store names its lock file beside the store.
  void PlaceIdentity(ProcessIdentity* identity) const {
    if (!identity->empty()) identity->store_directory = directory_;
  }
  void PlaceIdentity(JobRecord* record) const { PlaceIdentity(&record->transferrer); }

  // Writes go to the current version only; a claim of this process is written only while
  // the process holds its lock here, so that no one who reads it takes the process for dead.
  HRESULT PrepareToWrite(const JobRecord& record) {
    if (read_only_ || schema_version_ != kJobStoreSchemaVersion) return E_ACCESSDENIED;
    if (record.transferrer.empty() || !(record.transferrer == CurrentProcess())) return S_OK;
    return HoldProcessLock(directory_);
  }

  // The first version's store becomes the current one in one transaction: the process that
  // transferred a job is not known by a token (the job reads QUEUED until it is resumed), a
  // retry waits for that Resume, and a job counting its time without progress counts it from
  // now, since the old clock means nothing after a reboot.
  HRESULT Migrate() {
    return Write([&]() -> HRESULT {
      // Under the write lock: another process may have changed it since we looked.
      int version = 0;
      if (HRESULT hr = ReadSchemaVersion(&version); FAILED(hr)) return hr;
      if (version == kJobStoreSchemaVersion) return S_OK;
      if (version != kVersion1) return kStoreMissingTables;
      if (HRESULT hr = Execute(std::string(kAddColumnsOfVersion2).c_str()); FAILED(hr)) return hr;
      const std::string count_from_now =
          "UPDATE jobs SET no_progress_since_unix_ns = " + std::to_string(WallClockNanoseconds()) +
          " WHERE no_progress_since != 0";
      if (HRESULT hr = Execute(count_from_now.c_str()); FAILED(hr)) return hr;
      if (HRESULT hr = Execute(std::string(kDropColumnsOfVersion1).c_str()); FAILED(hr)) {
        return hr;
      }
      return Execute(("PRAGMA user_version=" + std::to_string(kJobStoreSchemaVersion)).c_str());
    });
  }

  // One write transaction; a durable one commits with the write-ahead log flushed to disk
  // (synchronous=FULL, which SQLite lets change between transactions only), the others
  // with it written but not flushed (NORMAL): progress stays cheap, and what a crash of the
  // machine may take back is progress since the last durable commit.
  HRESULT Transact(const std::function<HRESULT()>& work, bool durable) {
    if (write_depth_ > 0) {
      ++write_depth_;
      if (durable) durable_wanted_ = true;
      HRESULT hr = work();
      --write_depth_;
      if (FAILED(hr)) write_failed_ = true;
      return hr;
    }
    if (durable) {
      if (HRESULT hr = Execute("PRAGMA synchronous=FULL"); FAILED(hr)) return hr;
    }
    HRESULT hr = Commit(work, durable);
    if (durable) Execute("PRAGMA synchronous=NORMAL");
    // The moves that add rows are the durable ones: copied into the store's file now, so that
    // the log holds changes to pages that file has. Should its file system fill up, a
    // checkpoint then needs no new block, and frees the log's room for the write that records
    // why the work stopped (Checkpoint). Best effort: readers may hold it back.
    if (SUCCEEDED(hr) && (durable || durable_wanted_)) Checkpoint();
    return hr;
  }

  HRESULT Commit(const std::function<HRESULT()>& work, bool durable) {
    if (HRESULT hr = Execute("BEGIN IMMEDIATE"); FAILED(hr)) return hr;
    write_depth_ = 1;
    write_failed_ = false;
    durable_wanted_ = false;
    HRESULT hr = work();
    write_depth_ = 0;
    if (FAILED(hr) || write_failed_) {
      Execute("ROLLBACK");
      return FAILED(hr) ? hr : E_FAIL;
    }
    if (HRESULT commit = Execute("COMMIT"); FAILED(commit)) {
      Execute("ROLLBACK");
      return commit;
    }
    if (durable_wanted_ && !durable) {
      // A durable write joined this one after its level was set: the log goes to disk now.
      sqlite3_file* log = nullptr;
      if (sqlite3_file_control(database_, "main", SQLITE_FCNTL_JOURNAL_POINTER, &log) !=
              SQLITE_OK ||
          log == nullptr || log->pMethods == nullptr) {
        return E_FAIL;
      }
      if (int rc = log->pMethods->xSync(log, SQLITE_SYNC_FULL); rc != SQLITE_OK) {
        return StoreError(rc);
      }
    }
    return hr;
  }

  HRESULT Execute(const char* sql) {
    int rc = sqlite3_exec(database_, sql, nullptr, nullptr, nullptr);
    return rc == SQLITE_OK ? S_OK : StoreError(rc);
  }

  HRESULT Done(int rc) { return rc == SQLITE_DONE ? S_OK : StoreError(rc); }

  // Runs `sql`, which gives one row of one integer, outside the prepared statements.
  HRESULT QueryInteger(std::string_view sql, std::int64_t* value) {
    Statement statement;
    int rc = statement.Prepare(database_, sql);
    if (rc != SQLITE_OK) return StoreError(rc);
    rc = statement.Step();
    if (rc != SQLITE_ROW) return StoreError(rc);
    *value = statement.ReadInt();
    return S_OK;
  }

  HRESULT ReadSchemaVersion(int* version) {
    std::int64_t value = 0;
    if (HRESULT hr = QueryInteger("PRAGMA user_version", &value); FAILED(hr)) return hr;
    *version = static_cast<int>(value);
    return S_OK;
  }

  HRESULT CreateSchema() {
    return Write([&]() -> HRESULT {
      // Under the write lock: another process may have created it since we looked.
      int version = 0;
      if (HRESULT hr = ReadSchemaVersion(&version); FAILED(hr)) return hr;
      if (version > kJobStoreSchemaVersion) return kStoreNewerVersion;
      if (version != 0) return version < kJobStoreSchemaVersion ? Migrate() : S_OK;
      bool empty = false;
      if (HRESULT hr = HasNoTables(&empty); FAILED(hr)) return hr;
      // A database of someone else's, at our name: not ours to change.
      if (!empty) return kStoreMissingTables;
      if (HRESULT hr = Execute(std::string(kCreateSchema).c_str()); FAILED(hr)) return hr;
      return Execute(("PRAGMA user_version=" + std::to_string(kJobStoreSchemaVersion)).c_str());
    });
  }

  HRESULT HasNoTables(bool* empty) {
    std::int64_t count = 0;
    if (HRESULT hr = QueryInteger("SELECT count(*) FROM sqlite_schema", &count); FAILED(hr)) {
      return hr;
    }
    *empty = count == 0;
    return S_OK;
  }

  HRESULT CheckTables() {
    std::int64_t count = 0;
    if (HRESULT hr = QueryInteger("SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND "
                                  "name IN ('jobs', 'files', 'listed_jobs')",
                                  &count);
        FAILED(hr)) {
      return hr;
    }
    return count == 3 ? S_OK : kStoreMissingTables;
  }

  HRESULT PrepareStatements() {
    const bool current = schema_version_ == kJobStoreSchemaVersion;
    const std::string written_columns =
        std::string(kCommonJobColumns) + std::string(kJobColumnsOfVersion2);
    const std::string job_columns =
        std::string(kCommonJobColumns) +
        std::string(current ? kReadColumnsOfVersion2 : kReadColumnsOfVersion1);
    std::string set_columns;
    {
      std::string_view rest = written_columns;
      while (!rest.empty()) {
        std::size_t comma = rest.find(", ");
        std::string_view name = rest.substr(0, comma);
        set_columns += (set_columns.empty() ? "" : ", ") + std::string(name) + " = ?";
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 2);
      }
    }
    const std::string file_columns(kFileColumns);
    // Only a store opened for writing, always of the current version (Open), is written
    // (PrepareToWrite); its table of due commands exists from then on.
    if (!read_only_) {
      const std::pair<Statement*, std::string> writes[] = {
          {&insert_job_, "INSERT INTO jobs (" + written_columns + ") VALUES (" +
                             Placeholders(kJobColumnCount) + ")"},
          {&update_job_, "UPDATE jobs SET " + set_columns + " WHERE id = ?"},
          {&add_due_command_, "INSERT OR REPLACE INTO due_commands (job_id, event) VALUES (?, ?)"},
          {&load_due_commands_, "SELECT job_id, event FROM due_commands"},
          {&remove_due_command_, "DELETE FROM due_commands WHERE job_id = ?"},
      };
      for (const auto& [statement, sql] : writes) {
        int rc = statement->Prepare(database_, sql);
        if (rc != SQLITE_OK) return rc == SQLITE_ERROR ? kStoreMissingTables : StoreError(rc);
      }
    }
    const std::string claimed_by =
        current ? "transferrer_token = ?" : "transferrer_pid = ? AND transferrer_start = ?";
    const std::string resumed = "state IN (" + kResumedStates + ")";
    // The current version's holders come from the transferrer index alone: each distinct
    // token in it (a loose scan, one step per token rather than per job), kept when it holds
    // a resumed job; then nobody, when some resumed job is nobody's. Anything but a token's
    // 16 bytes names nobody, as ReadJob reads it. The first version has no such index; its
    // stores are only read, and seldom.
    const std::string load_transferrers =
        current
            ? "WITH RECURSIVE tokens(token) AS ("
              " SELECT min(transferrer_token) FROM jobs"
              " UNION ALL SELECT (SELECT min(transferrer_token) FROM jobs"
              " WHERE transferrer_token > token) FROM tokens WHERE token IS NOT NULL)"
              " SELECT CASE WHEN length(token) = 16 THEN token END, 0, 0 FROM tokens"
              " WHERE token IS NOT NULL AND EXISTS (SELECT 1 FROM jobs"
              " WHERE transferrer_token = token AND " +
                  resumed +
                  ")"
                  " UNION SELECT NULL, 0, 0 WHERE EXISTS (SELECT 1 FROM jobs"
                  " WHERE transferrer_token IS NULL AND " +
                  resumed + ")"
            : "SELECT DISTINCT NULL, transferrer_pid, transferrer_start FROM jobs WHERE " + resumed;
    const std::string resumed_of =
        "SELECT " + job_columns + " FROM jobs WHERE " + resumed + " AND " + claimed_by;
    const std::string resumed_of_nobody =
        current ? "SELECT " + job_columns + " FROM jobs WHERE " + resumed +
                      " AND (transferrer_token IS NULL OR length(transferrer_token) != 16)"
                : resumed_of;
    const std::pair<Statement*, std::string> statements[] = {
        {&load_job_, "SELECT " + job_columns + " FROM jobs WHERE id = ?"},
        {&load_jobs_, "SELECT " + job_columns + " FROM jobs WHERE id IN (" +
                          Placeholders(static_cast<int>(kIdsPerLoad)) + ")"},
        // In one sort (`+` keeps the listing's index out): through the index every job would
        // be looked up in its table for its state, in the index's order.
        {&load_listed_job_ids_,
         "SELECT id FROM jobs WHERE state NOT IN (7, 8) ORDER BY +creation_time LIMIT ?"},
        {&load_newest_listed_key_,
         "SELECT creation_time, id FROM jobs WHERE state NOT IN (7, 8) "
         "ORDER BY creation_time DESC, id DESC LIMIT 1"},
        // The files of a page's jobs in the same steps: each is found by its job's key while
        // the job's row is at hand, rather than by a second query over the page's ids.
        {&load_listing_page_,
         "SELECT job_id IS NOT NULL, job_id, " + file_columns + ", " + job_columns +
             " FROM jobs LEFT JOIN files ON job_id = id AND file_count <= ?"
             " WHERE (creation_time, id) > (?, ?) AND (creation_time, id) <= (?, ?) "
             "AND (state NOT IN (7, 8) OR modification_time >= ?) "
             "ORDER BY creation_time, id LIMIT ?"},
        {&load_claimed_jobs_, "SELECT " + job_columns + " FROM jobs WHERE " + claimed_by +
                                  " AND state NOT IN (7, 8) ORDER BY priority, creation_time"},
        {&load_resumed_transferrers_, load_transferrers},
        {&load_resumed_jobs_of_, resumed_of},
        {&load_resumed_jobs_of_nobody_, resumed_of_nobody},
        {&count_listed_jobs_, "SELECT count FROM listed_jobs"},
        {&purge_files_,
         "DELETE FROM files WHERE job_id IN (SELECT id FROM jobs WHERE state IN (7, 8) AND "
         "modification_time < ?)"},
        {&purge_jobs_, "DELETE FROM jobs WHERE state IN (7, 8) AND modification_time < ?"},
        {&insert_file_,
         "INSERT INTO files (job_id, " + file_columns + ") VALUES (?, " + Placeholders(9) + ")"},
        {&update_file_, "UPDATE files SET (" + file_columns + ") = (" + Placeholders(9) +
                            ") WHERE job_id = ? AND position = ?"},
        {&update_file_transfer_, "UPDATE files SET (" + std::string(kFileTransferColumns) +
                                     ") = (" + Placeholders(5) +
                                     ") WHERE job_id = ? AND position = ?"},
        {&load_files_, "SELECT " + file_columns + " FROM files WHERE job_id = ? ORDER BY position"},
        {&load_file_, "SELECT " + file_columns + " FROM files WHERE job_id = ? AND position = ?"},
        {&load_progress_,
         "SELECT count(*), coalesce(sum(transferred), 0), coalesce(sum(bytes_total = -1), 0), "
         "size_sum(CASE WHEN bytes_total = -1 THEN 0 ELSE bytes_total END), size_sum(filled) "
         "FROM files WHERE job_id = ?"},
        {&data_version_, "PRAGMA data_version"},
    };
    for (const auto& [statement, sql] : statements) {
      int rc = statement->Prepare(database_, sql);
      if (rc != SQLITE_OK) return rc == SQLITE_ERROR ? kStoreMissingTables : StoreError(rc);
    }
    bool ignored = false;
    return CheckForeignChanges(&ignored);
  }

  std::string path_;
  std::string directory_;   // the folder of path_
  int schema_version_ = 0;  // of the store as opened: older ones are read only
  bool read_only_ = false;  // opened by ReadSqliteJobStore
  sqlite3* database_ = nullptr;
  int write_depth_ = 0;
  bool write_failed_ = false;
  bool durable_wanted_ = false;  // a durable write joined the one under way
  bool read_together_ = false;   // inside ReadTogether
  std::int64_t data_version_seen_ = 0;
  Statement insert_job_, update_job_, load_job_, load_jobs_, load_listed_job_ids_,
      load_newest_listed_key_, load_listing_page_, load_claimed_jobs_, load_resumed_transferrers_,
      load_resumed_jobs_of_, load_resumed_jobs_of_nobody_, count_listed_jobs_, purge_files_,
      purge_jobs_, insert_file_, update_file_, update_file_transfer_, load_files_, load_file_,
      load_progress_, data_version_, add_due_command_, load_due_commands_, remove_due_command_;
};

// Creates the file 0600 when it is absent, so that SQLite (which gives its side files the
// main file's mode) never makes a store file readable by others; refuses another user's.
HRESULT PrepareStoreFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    // A read-only volume is as closed to us as a folder without write permission.
    return errno == EACCES || errno == EPERM || errno == ELOOP || errno == EROFS
               ? E_ACCESSDENIED
               : HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
  }
  struct stat status {};
  HRESULT result = S_OK;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != geteuid()) {
    result = E_ACCESSDENIED;
  } else if ((status.st_mode & 077) != 0 && fchmod(fd, 0600) != 0) {
    result = E_ACCESSDENIED;
  }
  close(fd);
  return result;
}

// SQLite's lock bytes (its file format's lock-byte page): a reader holds a read lock on the
// shared range, and a connection that wants the file to itself (the last one to close, which
// copies the write-ahead log into the file) a write lock on it.
constexpr off_t kSqlitePendingByte = 0x40000000;
constexpr off_t kSqliteSharedFirst = kSqlitePendingByte + 2;
constexpr off_t kSqliteSharedSize = 510;

// Takes a read lock on the shared range as an SQLite reader does, so that no other process
// writes into the file while it is read without SQLite's own locks. An open file
// description's lock: SQLite closing its own descriptors does not drop it, as it would drop
// a process's lock. Waits out a writer for up to the busy timeout.
HRESULT ShareLikeAReader(int fd) {
  struct flock lock {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = kSqliteSharedFirst;
  lock.l_len = kSqliteSharedSize;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  while (fcntl(fd, F_OFD_SETLK, &lock) != 0) {
    if (errno != EAGAIN && errno != EACCES && errno != EINTR) return E_FAIL;
    if (std::chrono::steady_clock::now() >= deadline) return kStoreBusy;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return S_OK;
}

// What changes when any process writes the file.
struct FileSignature {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  bool operator==(const FileSignature& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
           changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
  }
};

FileSignature SignatureOf(const struct stat& status) {
  return {status.st_dev, status.st_ino, status.st_size, status.st_mtim, status.st_ctim};
}

bool Exists(const std::string& path) {
  struct stat status {};
  return lstat(path.c_str(), &status) == 0 || errno != ENOENT;
}

// Closes a descriptor at the end of its scope.
class ClosingFd {
 public:
  explicit ClosingFd(int fd) : fd_(fd) {}
  ClosingFd(const ClosingFd&) = delete;
  ClosingFd& operator=(const ClosingFd&) = delete;
  ~ClosingFd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// A writer killed in the middle of a change in SQLite's rollback journal (the change to a
// write-ahead log as the store is created makes one) leaves the journal "hot": a read-only
// connection cannot read the file until a connection that may write undoes it, which SQLite
// does at its first read, under its locks, only when no writer is still at work. A reader
// that may write the store does so first, as any writer would: the file then holds what its
// last commit left, and nothing committed changes. True when it tried.
bool UndoUnfinishedChange(const std::string& path) {
  if (!Exists(path + "-journal")) return false;
  const std::size_t slash = path.rfind('/');
  const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  // Undoing deletes the journal, so the folder must be writable too.
  if (access(path.c_str(), W_OK) != 0 || access(directory.c_str(), W_OK) != 0) return false;
  ConfigureSqlite();
  sqlite3* database = nullptr;
  if (sqlite3_open_v2(
          FileUri(path).c_str(), &database,
          SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX,
          nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(database, kBusyTimeoutMs);
    sqlite3_exec(database, "PRAGMA schema_version", nullptr, nullptr, nullptr);
  }
  sqlite3_close(database);
  return true;
}

// One attempt of ReadSqliteJobStore, with its results; *changed is set when the file was
// written while it was read as immutable, so that what `read` saw may be torn.
HRESULT ReadOnce(const std::string& path, bool allow_immutable,
                 const std::function<HRESULT(JobStore*)>& read, bool* changed) {
  *changed = false;
  const ClosingFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return S_FALSE;
    return errno == EACCES || errno == EPERM || errno == ELOOP
               ? E_ACCESSDENIED
               : HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
  }
  struct stat before {};
  if (fstat(fd.get(), &before) != 0 || !S_ISREG(before.st_mode) || before.st_uid != geteuid()) {
    return E_ACCESSDENIED;
  }
  // Only once the file is known to be this user's store.
  if (UndoUnfinishedChange(path) && fstat(fd.get(), &before) != 0) return E_FAIL;
  // The file a store is created as before it has a schema.
  if (before.st_size == 0) return S_FALSE;
  if (HRESULT hr = ShareLikeAReader(fd.get()); FAILED(hr)) return hr;
  // Without a write-ahead log (or a rollback journal) every committed change is in the file
  // itself, and the file can be read as it is: SQLite's own read-only access would create
  // the -wal and -shm files, and could not remove them.
  const bool immutable = allow_immutable && !Exists(path + "-wal") && !Exists(path + "-journal");
  HRESULT hr;
  {
    // Closed before `fd`: closing any descriptor of the file drops the process's locks on
    // it, SQLite's own among them.
    SqliteJobStore store;
    hr = store.OpenForReading(path, immutable);
    if (hr == S_OK) hr = store.ReadSnapshot(read);
  }
  if (!immutable) return hr;
  struct stat after {};
  if (fstat(fd.get(), &after) != 0) return E_FAIL;
  *changed = !(SignatureOf(before) == SignatureOf(after));
  return hr;
}

}  // namespace

HRESULT OpenSqliteJobStore(const std::string& path, std::unique_ptr<JobStore>* store) {
  store->reset();
  if (HRESULT hr = PrepareStoreFile(path); FAILED(hr)) return hr;
  auto opened = std::make_unique<SqliteJobStore>();
  if (HRESULT hr = opened->Open(path); FAILED(hr)) return hr;
  *store = std::move(opened);
  return S_OK;
}

HRESULT ReadSqliteJobStore(const std::string& path, const std::function<HRESULT(JobStore*)>& read) {
  // The lock keeps writers out of the file, so a change is unlikely; the last attempt reads
  // through SQLite's locks and log, which cannot be wrong but may leave side files.
  constexpr int kAttempts = 3;
  for (int attempt = 1;; ++attempt) {
    bool changed = false;
    HRESULT hr = ReadOnce(path, attempt < kAttempts, read, &changed);
    if (!changed) return hr;
  }
}
