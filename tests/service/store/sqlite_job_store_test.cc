#include "service/store/sqlite_job_store.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <span>
#include <vector>

#include "service/store/store_errors.h"
#include "tests/service/servers/test_files.h"

namespace {

// Every listed job of `store`, as a listing reads them: the ids, then their rows.
HRESULT LoadListed(JobStore* store, std::vector<JobRecord>* jobs) {
  std::vector<GUID> ids;
  if (HRESULT hr = store->LoadListedJobIds(100'000, &ids); FAILED(hr)) return hr;
  return store->LoadJobs(ids, jobs);
}

JobRecord SampleJob() {
  JobRecord job;
  job.id = {0x12345678, 0x9ABC, 0x4DEF, {0x80, 1, 2, 3, 4, 5, 6, 7}};
  job.display_name = u"name \xD800 with a lone surrogate";
  job.description = u"";
  job.custom_headers = u"X-One: 1\r\n";
  job.proxy_usage = BG_JOB_PROXY_USAGE_OVERRIDE;
  job.proxy_list = u"proxy:8080";
  job.owner = u"someone";
  job.failure = {BG_E_HTTP_ERROR_404, BG_ERROR_CONTEXT_REMOTE_FILE, 0, "http",
                 "127.0.0.1 answered with HTTP status 404 (Not Found)."};
  job.transferrer.token = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  job.environment.variables = {{"https_proxy", "http://proxy.test:3128"},
                               {"SSL_CERT_FILE", "/etc/\xFF/ca.pem"}};
  job.retry_at = 99;
  job.file_count = 1;
  return job;
}

TEST(SqliteJobStore, ReopenKeepsJobsAndFiles) {
  TemporaryDirectory directory;
  std::string path = directory.Join("jobs.sqlite");
  JobRecord job = SampleJob();
  FileRecord file;
  file.remote_name = u"file:///source";
  file.local_name = u"/tmp/destination";
  file.temporary_name = "/tmp/.destination.1.partial";
  file.bytes_total = 10;
  file.filled = 4;
  file.validator = "\"etag\"";
  {
    std::unique_ptr<JobStore> store;
    ASSERT_EQ(OpenSqliteJobStore(path, &store), S_OK);
    ASSERT_EQ(store->Write([&] {
      if (HRESULT hr = store->InsertJob(job); FAILED(hr)) return hr;
      return store->InsertFile(job.id, file);
    }),
              S_OK);
  }
  std::unique_ptr<JobStore> store;
  ASSERT_EQ(OpenSqliteJobStore(path, &store), S_OK);
  JobRecord loaded;
  ASSERT_EQ(store->LoadJob(job.id, &loaded), S_OK);
  EXPECT_EQ(loaded, job);
  std::vector<FileRecord> files;
  ASSERT_EQ(store->LoadFiles(job.id, &files), S_OK);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0], file);
  std::int64_t listed = 0;
  ASSERT_EQ(store->CountListedJobs(&listed), S_OK);
  EXPECT_EQ(listed, 1);
  struct stat status {};
  ASSERT_EQ(stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST(SqliteJobStore, FailedWriteLeavesNothing) {
  TemporaryDirectory directory;
  std::unique_ptr<JobStore> store;
  ASSERT_EQ(OpenSqliteJobStore(directory.Join("jobs.sqlite"), &store), S_OK);
  JobRecord job = SampleJob();
  EXPECT_EQ(store->Write([&] {
    store->InsertJob(job);
    return BG_E_TOO_MANY_FILES_IN_JOB;
  }),
            BG_E_TOO_MANY_FILES_IN_JOB);
  JobRecord loaded;
  EXPECT_EQ(store->LoadJob(job.id, &loaded), BG_E_NOT_FOUND);
}

TEST(SqliteJobStore, CountsOnlyJobsThatAreNotFinal) {
  TemporaryDirectory directory;
  std::unique_ptr<JobStore> store;
  ASSERT_EQ(OpenSqliteJobStore(directory.Join("jobs.sqlite"), &store), S_OK);
  JobRecord job = SampleJob();
  ASSERT_EQ(store->InsertJob(job), S_OK);
  job.state = BG_JOB_STATE_CANCELLED;
  ASSERT_EQ(store->UpdateJob(job), S_OK);
  std::int64_t listed = -1;
  ASSERT_EQ(store->CountListedJobs(&listed), S_OK);
  EXPECT_EQ(listed, 0);
  std::vector<GUID> jobs;
  ASSERT_EQ(store->LoadListedJobIds(10, &jobs), S_OK);
  EXPECT_TRUE(jobs.empty());
  ASSERT_EQ(store->PurgeFinalJobs(job.modification_time + 1), S_OK);
  EXPECT_EQ(store->LoadJob(job.id, &job), BG_E_NOT_FOUND);
}

TEST(SqliteJobStore, LoadJobsReadsTheStoredOnesAmongManyIds) {
  TemporaryDirectory directory;
  std::unique_ptr<JobStore> store;
  ASSERT_EQ(OpenSqliteJobStore(directory.Join("jobs.sqlite"), &store), S_OK);
  // More than one query's worth, with ids that are not stored among them.
  std::vector<GUID> ids;
  std::vector<GUID> stored;
  for (std::uint32_t i = 1; i <= 150; ++i) {
    JobRecord job = SampleJob();
    job.id.Data1 = i;
    ids.push_back(job.id);
    if (i % 7 == 0) continue;
    job.display_name = u"job " + std::u16string(1, static_cast<char16_t>(u'0' + i % 10));
    ASSERT_EQ(store->InsertJob(job), S_OK);
    stored.push_back(job.id);
  }
  std::vector<JobRecord> records;
  ASSERT_EQ(store->LoadJobs(ids, &records), S_OK);
  std::vector<GUID> loaded;
  for (const JobRecord& record : records) {
    loaded.push_back(record.id);
    EXPECT_EQ(record.display_name,
              u"job " + std::u16string(1, static_cast<char16_t>(u'0' + record.id.Data1 % 10)));
  }
  EXPECT_THAT(loaded, ::testing::UnorderedElementsAreArray(stored));
  ASSERT_EQ(store->LoadJobs(std::span(ids).first(1), &records), S_OK);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].id, ids[0]);
  ASSERT_EQ(store->LoadJobs({}, &records), S_OK);
  EXPECT_TRUE(records.empty());
}

TEST(SqliteJobStore, ACorruptStoreIsRefusedAndKept) {
  TemporaryDirectory directory;
  std::string path = directory.Join("jobs.sqlite");
  std::string garbage(8192, 'x');
  ASSERT_TRUE(ReplaceFile(path, garbage));
  chmod(path.c_str(), 0600);
  std::unique_ptr<JobStore> store;
  EXPECT_EQ(OpenSqliteJobStore(path, &store), kStoreCorrupt);
  EXPECT_EQ(store, nullptr);
  EXPECT_EQ(ReadFile(path), garbage);
}

// Opens `path` with SQLite itself and runs `sql` there.
void RunSql(const std::string& path, const char* sql) {
  sqlite3* database = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &database), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(database, sql, nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(database);
}

TEST(SqliteJobStore, AStoreWithoutItsTablesIsRefused) {
  TemporaryDirectory directory;
  std::string path = directory.Join("jobs.sqlite");
  RunSql(path, "CREATE TABLE other (x); PRAGMA user_version = 1;");
  std::unique_ptr<JobStore> store;
  EXPECT_EQ(OpenSqliteJobStore(path, &store), kStoreMissingTables);
  RunSql(path, "PRAGMA user_version = 0;");
  EXPECT_EQ(OpenSqliteJobStore(path, &store), kStoreMissingTables);
}

TEST(SqliteJobStore, AStoreFromANewerVersionIsRefused) {
  TemporaryDirectory directory;
  std::string path = directory.Join("jobs.sqlite");
  {
    std::unique_ptr<JobStore> store;
    ASSERT_EQ(OpenSqliteJobStore(path, &store), S_OK);
  }
  RunSql(path, "PRAGMA user_version = 99;");
  std::unique_ptr<JobStore> store;
  EXPECT_EQ(OpenSqliteJobStore(path, &store), kStoreNewerVersion);
}

TEST(SqliteJobStore, SeesChangesOfAnotherConnection) {
  TemporaryDirectory directory;
  std::string path = directory.Join("jobs.sqlite");
  std::unique_ptr<JobStore> first, second;
  ASSERT_EQ(OpenSqliteJobStore(path, &first), S_OK);
  ASSERT_EQ(OpenSqliteJobStore(path, &second), S_OK);
  bool changed = true;
  ASSERT_EQ(first->CheckForeignChanges(&changed), S_OK);
  EXPECT_FALSE(changed);
  ASSERT_EQ(second->InsertJob(SampleJob()), S_OK);
  ASSERT_EQ(first->CheckForeignChanges(&changed), S_OK);
  EXPECT_TRUE(changed);
}

// ---- Reading without a trace ----

// Every file of a directory and its bytes, to show that a reader changed nothing.
std::map<std::string, std::string> Snapshot(const TemporaryDirectory& directory) {
  std::map<std::string, std::string> files;
  for (const std::string& name : DirectoryEntries(directory.path())) {
    files[name] = ReadFile(directory.Join(name));
  }
  return files;
}

// A closed store holding SampleJob(): all of it in the file, no -wal or -shm beside it.
void MakeClosedStore(const std::string& path) {
  std::unique_ptr<JobStore> store;
  ASSERT_EQ(OpenSqliteJobStore(path, &store), S_OK);
  ASSERT_EQ(store->InsertJob(SampleJob()), S_OK);
}

// The ids of the listed jobs, read through ReadSqliteJobStore.
HRESULT ReadListed(const std::string& path, std::vector<JobRecord>* jobs, int* reads = nullptr) {
  return ReadSqliteJobStore(path, [&](JobStore* store) {
    if (reads != nullptr) ++*reads;
    return LoadListed(store, jobs);
  });
}

TEST(ReadSqliteJobStore, NoFileOrAnEmptyOneIsNoStoreAndStaysSo) {
  TemporaryDirectory directory;
  const std::string path = directory.Join("jobs.sqlite");
  int reads = 0;
  std::vector<JobRecord> jobs;
  EXPECT_EQ(ReadListed(path, &jobs, &reads), S_FALSE);
  EXPECT_TRUE(DirectoryEntries(directory.path()).empty());
  // The file as a store is created before it is given its schema.
  ASSERT_TRUE(ReplaceFile(path, ""));
  EXPECT_EQ(ReadListed(path, &jobs, &reads), S_FALSE);
  EXPECT_EQ(reads, 0);
  EXPECT_EQ(Snapshot(directory), (std::map<std::string, std::string>{{"jobs.sqlite", ""}}));
}

TEST(ReadSqliteJobStore, ReadsAClosedStoreWithoutCreatingOrChangingAFile) {
  TemporaryDirectory directory;
  const std::string path = directory.Join("jobs.sqlite");
  MakeClosedStore(path);
  const auto before = Snapshot(directory);
  ASSERT_EQ(before.size(), 1u);
  HRESULT write = S_OK;
  EXPECT_EQ(ReadSqliteJobStore(path,
                               [&](JobStore* store) {
                                 std::vector<JobRecord> jobs;
                                 EXPECT_EQ(LoadListed(store, &jobs), S_OK);
                                 EXPECT_EQ(jobs, std::vector<JobRecord>{SampleJob()});
                                 JobRecord other = SampleJob();
                                 other.id.Data1 = 1;
                                 write = store->InsertJob(other);
                                 return S_OK;
                               }),
            S_OK);
  EXPECT_EQ(write, E_ACCESSDENIED);
  EXPECT_EQ(Snapshot(directory), before);
}

TEST(ReadSqliteJobStore, ReadsWhatALiveWriterHasOnlyInItsLog) {
  TemporaryDirectory directory;
  const std::string path = directory.Join("jobs.sqlite");
  std::unique_ptr<JobStore> writer;
  ASSERT_EQ(OpenSqliteJobStore(path, &writer), S_OK);
  ASSERT_EQ(writer->InsertJob(SampleJob()), S_OK);
  const auto before = Snapshot(directory);
  ASSERT_TRUE(before.count("jobs.sqlite-wal"));
  std::vector<JobRecord> jobs;
  EXPECT_EQ(ReadListed(path, &jobs), S_OK);
  EXPECT_EQ(jobs, std::vector<JobRecord>{SampleJob()});
  // The shared-memory index is SQLite's own bookkeeping, which every reader writes.
  auto after = Snapshot(directory);
  EXPECT_EQ(after["jobs.sqlite"], before.at("jobs.sqlite"));
  EXPECT_EQ(after["jobs.sqlite-wal"], before.at("jobs.sqlite-wal"));
  EXPECT_EQ(after.size(), before.size());
}

TEST(ReadSqliteJobStore, AWriterThatClosesDuringTheReadLeavesTheFileAsItWas) {
  TemporaryDirectory directory;
  const std::string path = directory.Join("jobs.sqlite");
  MakeClosedStore(path);
  const std::string file_before = ReadFile(path);
  int reads = 0;
  std::vector<JobRecord> seen;
  EXPECT_EQ(ReadSqliteJobStore(path,
                               [&](JobStore* store) {
                                 ++reads;
                                 // Its last close would copy its log into the file under the
                                 // read: the reader's lock keeps it from doing so.
                                 std::unique_ptr<JobStore> writer;
                                 EXPECT_EQ(OpenSqliteJobStore(path, &writer), S_OK);
                                 JobRecord other = SampleJob();
                                 other.id.Data1 = 2;
                                 other.creation_time = 1;
                                 EXPECT_EQ(writer->InsertJob(other), S_OK);
                                 writer.reset();
                                 return LoadListed(store, &seen);
                               }),
            S_OK);
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(ReadFile(path), file_before);
  std::vector<JobRecord> jobs;
  EXPECT_EQ(ReadListed(path, &jobs), S_OK);
  EXPECT_EQ(jobs.size(), 2u);
}

TEST(ReadSqliteJobStore, ReadsAgainWhenTheFileChangesUnderIt) {
  TemporaryDirectory directory;
  const std::string path = directory.Join("jobs.sqlite");
  MakeClosedStore(path);
  int reads = 0;
  std::vector<JobRecord> jobs;
  EXPECT_EQ(ReadSqliteJobStore(path,
                               [&](JobStore* store) {
                                 ++reads;
                                 // As a write into the file would: a new modification time.
                                 const timespec times[2] = {{0, UTIME_OMIT}, {reads, 0}};
                                 EXPECT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
                                 return LoadListed(store, &jobs);
                               }),
            S_OK);
  // Twice as it is, then once through SQLite's own locks, which need no check.
  EXPECT_EQ(reads, 3);
  EXPECT_EQ(jobs.size(), 1u);
}

TEST(ReadSqliteJobStore, RefusesWhatIsNotAJobStoreOfThisUserAndLeavesIt) {
  TemporaryDirectory directory;
  const std::string path = directory.Join("jobs.sqlite");
  const struct {
    const char* what;
    std::function<void()> make;
    HRESULT result;
  } cases[] = {
      {"not a database", [&] { ASSERT_TRUE(ReplaceFile(path, std::string(8192, 'x'))); },
       kStoreCorrupt},
      {"another program's database",
       [&] { RunSql(path, "CREATE TABLE other (x); PRAGMA user_version = 1;"); },
       kStoreMissingTables},
      {"a newer version's store",
       [&] {
         MakeClosedStore(path);
         RunSql(path, "PRAGMA user_version = 99;");
       },
       kStoreNewerVersion},
      {"a symbolic link to a store",
       [&] {
         MakeClosedStore(directory.Join("elsewhere.sqlite"));
         ASSERT_EQ(symlink("elsewhere.sqlite", path.c_str()), 0);
       },
       E_ACCESSDENIED},
  };
  for (const auto& given : cases) {
    SCOPED_TRACE(given.what);
    for (const std::string& name : DirectoryEntries(directory.path())) {
      std::remove(directory.Join(name).c_str());
    }
    given.make();
    const auto before = Snapshot(directory);
    int reads = 0;
    std::vector<JobRecord> jobs;
    EXPECT_EQ(ReadListed(path, &jobs, &reads), given.result);
    EXPECT_EQ(reads, 0);
    EXPECT_EQ(Snapshot(directory), before);
  }
}

}  // namespace
