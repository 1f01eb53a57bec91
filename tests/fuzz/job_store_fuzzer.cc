// The job store's reading of its rows, on a store file whose rows hold anything: a store made
// by the service (three jobs, two files each) has its cells overwritten with any value of any
// type, as another program or a damaged disk could leave them, and is then read as the
// service reads it (every load of the store, which is what the interface objects, and so
// every listing, read through). Nothing read may crash, and what is read must be what a
// reader can use.
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "service/names/custom_headers.h"
#include "service/objects/copy_error.h"
#include "service/store/job_store.h"
#include "service/store/process_identity.h"
#include "service/store/sqlite_job_store.h"
#include "service/text/result_texts.h"
#include "tests/fuzz/fuzz_input.h"
#include "tests/fuzz/fuzz_require.h"

namespace {

constexpr const char* kJobColumns[] = {"id",
                                       "type",
                                       "state",
                                       "display_name",
                                       "description",
                                       "priority",
                                       "notify_flags",
                                       "notify_program",
                                       "notify_parameters",
                                       "retry_delay",
                                       "no_progress_timeout",
                                       "maximum_download_time",
                                       "custom_headers",
                                       "proxy_usage",
                                       "proxy_list",
                                       "proxy_bypass_list",
                                       "security_flags",
                                       "file_acl_flags",
                                       "owner",
                                       "cost_flags",
                                       "notification_clsid",
                                       "dynamic_content",
                                       "high_performance",
                                       "maximum_download_size",
                                       "minimum_notification_interval",
                                       "on_demand",
                                       "creation_time",
                                       "modification_time",
                                       "completion_time",
                                       "error_count",
                                       "failure_code",
                                       "failure_context",
                                       "failure_file",
                                       "failure_protocol",
                                       "failure_detail",
                                       "file_count",
                                       "transferrer_token",
                                       "retry_at_unix_ns",
                                       "no_progress_since_unix_ns",
                                       "client_environment"};
constexpr const char* kFileColumns[] = {
    "job_id",      "position", "remote_name", "local_name",  "temporary_name",
    "bytes_total", "filled",   "validator",   "transferred", "completed"};
constexpr int kJobs = 3;
constexpr int kFilesPerJob = 2;

// A folder of the fuzzer's own, removed when the run ends, and the bytes of the store the
// service made in it.
struct Template {
  std::string directory;
  std::string path;
  std::string bytes;

  ~Template() {
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
  }
};

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

Template MakeTemplate() {
  Template made;
  std::string pattern =
      (getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + std::string("/job_store_fuzzer.XXXXXX");
  FUZZ_REQUIRE(mkdtemp(pattern.data()) != nullptr);
  made.directory = pattern;
  made.path = made.directory + "/jobs.sqlite";
  {
    std::unique_ptr<JobStore> store;
    FUZZ_REQUIRE(SUCCEEDED(OpenSqliteJobStore(made.path, &store)));
    for (int j = 0; j < kJobs; ++j) {
      JobRecord job;
      job.id = {0x12345678u + j, 0x9ABC, 0x4DEF, {0x80, 1, 2, 3, 4, 5, 6, 7}};
      job.state = j == 0 ? BG_JOB_STATE_TRANSFERRING : BG_JOB_STATE_ERROR;
      job.display_name = u"BITS Sample Job";
      job.custom_headers = u"X-One: 1\r\n";
      job.proxy_list = u"proxy:8080";
      job.failure = {BG_E_HTTP_ERROR_404, BG_ERROR_CONTEXT_REMOTE_FILE, 0, "http", "detail"};
      job.transferrer.token = {1, 2,  3,  4,  5,  6,  7,  8,
                               9, 10, 11, 12, 13, 14, 15, static_cast<std::uint8_t>(j)};
      job.environment.variables = {{"https_proxy", "http://proxy.test:3128"}};
      job.file_count = kFilesPerJob;
      job.creation_time = 1000 + j;
      FUZZ_REQUIRE(SUCCEEDED(store->InsertJob(job)));
      for (int f = 0; f < kFilesPerJob; ++f) {
        FileRecord file;
        file.index = f;
        file.remote_name = u"http://127.0.0.1:8080/file";
        file.local_name = u"/tmp/destination";
        file.temporary_name = "/tmp/.destination.1.partial";
        file.bytes_total = 10;
        file.filled = 4;
        file.validator = "\"etag\"";
        FUZZ_REQUIRE(SUCCEEDED(store->InsertFile(job.id, file)));
      }
    }
  }
  // Closed: the log is in the file, and the file alone is the template.
  made.bytes = ReadWhole(made.path);
  FUZZ_REQUIRE(!made.bytes.empty());
  return made;
}

// Sets one cell (table, row and column picked by the input) to a value of any type.
void Overwrite(sqlite3* database, FuzzInput* input) {
  const bool jobs = input->Byte() % 2 == 0;
  const int column = input->Byte();
  const int row = input->Byte() % (jobs ? kJobs : kJobs * kFilesPerJob);
  const std::string name = jobs ? kJobColumns[column % std::size(kJobColumns)]
                                : kFileColumns[column % std::size(kFileColumns)];
  const std::string table = jobs ? "jobs" : "files";
  // A row is picked by its place in the order of its key, which every layout has.
  const std::string key = jobs ? "id" : "job_id, position";
  const std::string keyed = "UPDATE " + table + " SET " + name + " = ?1 WHERE (" + key +
                            ") IN (SELECT " + key + " FROM " + table + " ORDER BY " + key +
                            " LIMIT 1 OFFSET ?2)";
  sqlite3_stmt* statement = nullptr;
  // Every column is the schema's own, so the statement always prepares; each call takes its
  // bytes from the input, so that the loop over the input ends.
  FUZZ_REQUIRE(sqlite3_prepare_v2(database, keyed.c_str(), -1, &statement, nullptr) == SQLITE_OK);
  const std::uint8_t type = input->Byte();
  const std::string_view bytes = input->Bytes(input->Byte());
  switch (type % 5) {
    case 0:
      sqlite3_bind_null(statement, 1);
      break;
    case 1:
      sqlite3_bind_int64(statement, 1, static_cast<sqlite3_int64>(input->Number(8)));
      break;
    case 2:
      sqlite3_bind_double(statement, 1,
                          static_cast<double>(static_cast<std::int64_t>(input->Number(8))) / 7);
      break;
    case 3:
      sqlite3_bind_text(statement, 1, bytes.data(), static_cast<int>(bytes.size()),
                        SQLITE_TRANSIENT);
      break;
    default:
      sqlite3_bind_blob(statement, 1, bytes.data(), static_cast<int>(bytes.size()),
                        SQLITE_TRANSIENT);
  }
  sqlite3_bind_int(statement, 2, row);
  sqlite3_step(statement);  // a change the schema refuses (NOT NULL, a duplicate key) is none
  sqlite3_finalize(statement);
}

// What the service does with a job it has read.
void UseJob(JobStore* store, const JobRecord& job) {
  VisibleJobState(job);
  ErrorContextText(job.failure.context);
  FailureDescription(job.failure);
  ResultText(job.failure.code);
  if (job.custom_headers) {
    ValidCustomHeaders(*job.custom_headers);
    RequestHeaderLines(job.custom_headers);
  }
  for (const auto& [name, value] : job.environment.variables) FUZZ_REQUIRE(!name.empty());
  std::vector<FileRecord> files;
  if (FAILED(store->LoadFiles(job.id, &files))) return;
  // A position that is no integer reads as one that another file may have too: each load
  // gives one of the files of that index.
  for (const FileRecord& file : files) {
    FileRecord one;
    if (SUCCEEDED(store->LoadFile(job.id, file.index, &one))) FUZZ_REQUIRE(one.index == file.index);
  }
  StoredProgress progress;
  store->LoadProgress(job.id, &progress);
  std::vector<JobRecord> claimed;
  store->LoadJobsClaimedBy(job.transferrer, &claimed);
  store->LoadResumedJobsOf(job.transferrer, &claimed);
}

void ReadAsTheServiceDoes(const std::string& path) {
  std::unique_ptr<JobStore> store;
  if (FAILED(OpenSqliteJobStore(path, &store))) return;
  std::vector<GUID> ids;
  if (SUCCEEDED(store->LoadListedJobIds(100, &ids))) {
    std::vector<JobRecord> jobs;
    if (SUCCEEDED(store->LoadJobs(ids, &jobs))) {
      FUZZ_REQUIRE(jobs.size() <= ids.size());
      for (const JobRecord& job : jobs) {
        JobRecord one;
        if (SUCCEEDED(store->LoadJob(job.id, &one))) FUZZ_REQUIRE(one.id == job.id);
        UseJob(store.get(), job);
      }
    }
  }
  std::vector<ProcessIdentity> transferrers;
  if (SUCCEEDED(store->LoadResumedTransferrers(&transferrers))) {
    for (const ProcessIdentity& transferrer : transferrers) {
      std::vector<JobRecord> resumed;
      store->LoadResumedJobsOf(transferrer, &resumed);
    }
  }
  std::int64_t count = 0;
  store->CountListedJobs(&count);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Template made = MakeTemplate();
  for (const char* side : {"-wal", "-shm", "-journal"}) unlink((made.path + side).c_str());
  {
    std::ofstream out(made.path, std::ios::binary | std::ios::trunc);
    out.write(made.bytes.data(), static_cast<std::streamsize>(made.bytes.size()));
    FUZZ_REQUIRE(out.good());
  }
  FuzzInput input(data, size);
  sqlite3* database = nullptr;
  FUZZ_REQUIRE(sqlite3_open(made.path.c_str(), &database) == SQLITE_OK);
  // The triggers that keep the count of listed jobs are the store's own; a foreign writer
  // may leave the count wrong as well.
  while (!input.empty()) Overwrite(database, &input);
  sqlite3_close(database);

  ReadAsTheServiceDoes(made.path);
  return 0;
}
