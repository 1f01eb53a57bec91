// The store's rows as SQLite holds them: the Statement that binds and reads them, the column
// lists, and how jobs, files, transferrers and due commands are encoded and decoded.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/store/job_store.h"
#include "service/store/process_identity.h"

// Maps an SQLite result code to what the store reports.
HRESULT StoreError(int code);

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

// The columns of both versions, in the order of BindJob and ReadJob.
inline constexpr std::string_view kCommonJobColumns =
    "id, type, state, display_name, description, priority, notify_flags, notify_program, "
    "notify_parameters, retry_delay, no_progress_timeout, maximum_download_time, "
    "custom_headers, proxy_usage, proxy_list, proxy_bypass_list, security_flags, "
    "file_acl_flags, owner, cost_flags, notification_clsid, dynamic_content, high_performance, "
    "maximum_download_size, minimum_notification_interval, on_demand, creation_time, "
    "modification_time, completion_time, error_count, failure_code, failure_context, "
    "failure_file, failure_protocol, failure_detail, file_count";
// What BindJob writes after them.
inline constexpr std::string_view kJobColumnsOfVersion2 =
    ", transferrer_token, retry_at_unix_ns, no_progress_since_unix_ns, client_environment";
inline constexpr int kJobColumnCount = 40;
// What ReadJob reads after them, in each version: the identity, the deadlines and the
// environment, then the first version's identity. A first version's deadlines are of another
// clock and read as none.
inline constexpr std::string_view kReadColumnsOfVersion1 =
    ", NULL, 0, 0, x'', transferrer_pid, transferrer_start";
inline constexpr std::string_view kReadColumnsOfVersion2 =
    ", transferrer_token, retry_at_unix_ns, no_progress_since_unix_ns, client_environment, 0, 0";

inline constexpr std::string_view kFileColumns =
    "position, remote_name, local_name, temporary_name, bytes_total, filled, validator, "
    "transferred, completed";
// The columns of a file that its transfer owns (UpdateFileTransfer).
inline constexpr std::string_view kFileTransferColumns =
    "temporary_name, bytes_total, filled, validator, transferred";

// As many "?" parameters, comma-separated.
std::string Placeholders(int count);

// A transferrer's token as its column holds it.
std::string_view TokenBytes(const ProcessIdentity& transferrer);

// In the order of kCommonJobColumns and kJobColumnsOfVersion2.
void BindJob(Statement* statement, const JobRecord& job);

GUID ReadJobId(Statement* statement);

JobRecord ReadJob(Statement* statement);

// A transferrer as LoadResumedTransferrers selects it: the token, then the first version's pid
// and start time.
ProcessIdentity ReadTransferrer(Statement* statement);

DueCommand ReadDueCommand(Statement* statement);

// In the order of kFileColumns.
void BindFile(Statement* statement, const FileRecord& file);

FileRecord ReadFile(Statement* statement);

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
