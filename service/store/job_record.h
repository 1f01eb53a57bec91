// The rows of the job store as plain values: what a job and each of its files are, whoever
// holds them (the store, a job object's cache, the scheduler).
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/bits.h"
#include "service/store/client_environment.h"

// The process that claimed a job for transfer (process_identity.h). A random token names the
// process for its life, wherever it runs (another pid namespace, another container sharing
// the store); it is alive while someone holds the lock file the token names beside the store.
struct ProcessIdentity {
  using Token = std::array<std::uint8_t, 16>;
  Token token{};  // all zero: nobody
  // A process of the first store format, named by pid and start time (clock ticks since
  // boot); only read from such a store, which a reader that may not change it reads as it is.
  std::int64_t legacy_pid = 0;
  std::int64_t legacy_start_ticks = 0;
  // The folder of the store the identity was read from, where its lock file lies; not part of
  // the identity, and empty for one that was not read from a store.
  std::string store_directory;

  bool empty() const { return token == Token{} && legacy_pid == 0; }
  bool operator==(const ProcessIdentity& other) const {
    return token == other.token && legacy_pid == other.legacy_pid &&
           legacy_start_ticks == other.legacy_start_ticks;
  }
};

// The failure that put a job into ERROR or TRANSIENT_ERROR.
struct JobFailure {
  HRESULT code = S_OK;
  BG_ERROR_CONTEXT context = BG_ERROR_CONTEXT_NONE;
  std::int64_t file_index = -1;  // -1: the failure concerns no particular file
  std::string protocol;          // "http", "file" or empty
  // The engine's own words on the cause (UTF-8), shown after the code's text; empty when it
  // has none. Never holds a URL's user name or password.
  std::string detail;

  bool operator==(const JobFailure&) const = default;
};

// Longest display name, in UTF-16 units, whether given at creation or set later.
inline constexpr std::size_t kMaxDisplayName = 256;

struct JobRecord {
  GUID id = GUID_NULL;
  BG_JOB_TYPE type = BG_JOB_TYPE_DOWNLOAD;
  BG_JOB_STATE state = BG_JOB_STATE_SUSPENDED;
  std::u16string display_name;
  std::u16string description;
  BG_JOB_PRIORITY priority = BG_JOB_PRIORITY_NORMAL;
  ULONG notify_flags = BG_NOTIFY_JOB_TRANSFERRED | BG_NOTIFY_JOB_ERROR;
  std::u16string notify_program;
  std::u16string notify_parameters;
  ULONG retry_delay_seconds = 600;
  ULONG no_progress_timeout_seconds = 1'209'600;
  ULONG maximum_download_seconds = 7'776'000;
  std::optional<std::u16string> custom_headers;
  BG_JOB_PROXY_USAGE proxy_usage = BG_JOB_PROXY_USAGE_PRECONFIG;
  std::optional<std::u16string> proxy_list;
  std::optional<std::u16string> proxy_bypass_list;
  ULONG security_flags = 0;
  DWORD file_acl_flags = 0;
  std::u16string owner;
  // Job5 properties that are stored and reported.
  DWORD cost_flags = 0;
  GUID notification_clsid = GUID_NULL;
  bool dynamic_content = false;
  bool high_performance = false;
  UINT64 maximum_download_size = 0;
  DWORD minimum_notification_interval_ms = 500;
  bool on_demand = false;
  // Wall-clock times as FILETIME ticks (100 ns since 1601); 0 for never.
  std::uint64_t creation_time = 0;
  std::uint64_t modification_time = 0;
  std::uint64_t completion_time = 0;
  ULONG error_count = 0;
  JobFailure failure;
  // Wall-clock nanoseconds since 1970 (clocks.h), which mean the same after a restart or a
  // reboot: when a TRANSIENT_ERROR job retries, and since when it has made no progress (0: not
  // counting).
  std::int64_t retry_at = 0;
  std::int64_t no_progress_since = 0;
  // The process that transfers the job; empty when none does.
  ProcessIdentity transferrer;
  // What the client that last resumed the job had set of the variables that steer a transfer
  // (proxies, certificate authorities), as the store keeps it: without a proxy's login.
  ClientEnvironment environment;
  std::int64_t file_count = 0;

  bool operator==(const JobRecord&) const = default;
};

struct FileRecord {
  std::int64_t index = 0;  // position in the job, from 0
  // The URL as given, without any user name or password.
  std::u16string remote_name;
  // Absolute.
  std::u16string local_name;
  // The temporary file in the local name's directory; empty until the transfer creates it.
  std::string temporary_name;
  UINT64 bytes_total = BG_SIZE_UNKNOWN;
  // Bytes [0, filled) of the temporary file belong to the version `validator` names.
  UINT64 filled = 0;
  std::string validator;
  bool transferred = false;  // every byte is in the temporary file
  bool completed = false;    // renamed onto the local name by Complete

  bool operator==(const FileRecord&) const = default;
};

// Orders GUIDs byte by byte, for maps keyed by job id.
struct GuidLess {
  bool operator()(const GUID& a, const GUID& b) const {
    return std::memcmp(&a, &b, sizeof(GUID)) < 0;
  }
};

inline bool IsFinalState(BG_JOB_STATE state) {
  return state == BG_JOB_STATE_ACKNOWLEDGED || state == BG_JOB_STATE_CANCELLED;
}

inline bool IsActiveState(BG_JOB_STATE state) {
  return state == BG_JOB_STATE_QUEUED || state == BG_JOB_STATE_CONNECTING ||
         state == BG_JOB_STATE_TRANSFERRING;
}
