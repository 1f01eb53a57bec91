/*
 * Exercises the SQLite job store through its two entry points: OpenSqliteJobStore, which creates,
 * upgrades or refuses a store for writing, and ReadSqliteJobStore, which lends a callback a store
 * that cannot be written. A typical case puts a file in a known state with the store or with raw
 * SQL, opens or reads it, then compares the records, the result code and often the bytes of the
 * directory. Scopes and resets matter throughout, because closing the last connection folds the
 * write-ahead log into the main file. The later cases build older layouts by hand and check that a
 * writer converts them while a reader leaves them alone.
 */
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

#include "service/store/clocks.h"
#include "service/store/process_identity.h"
#include "service/store/store_errors.h"
#include "tests/service/servers/test_files.h"
#include "tests/service/store/unfinished_change.h"

namespace {

// Every listed job of `store`, as a listing reads them: the ids, then their rows.
HRESULT LoadListed(JobStore* store, std::vector<JobRecord>* jobs) {
  // The limit is far above what these tests store, so the listing is not cut short. A failure to
  // load the ids is returned before any row is read.
  std::vector<GUID> ids;
  if (HRESULT hr = store->LoadListedJobIds(100'000, &ids); FAILED(hr)) return hr;
  return store->LoadJobs(ids, jobs);
}

// A job whose values are hard to store faithfully. The lone surrogate is not valid UTF-16 and the
// \xFF byte is not valid UTF-8, so a store that converted text between encodings would lose them
// and the equality checks would fail. Tests that need several jobs change id.Data1, since the id
// is the key.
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
  // The count belongs to the record and is not checked against the stored files: many tests insert
  // this job with no file at all and still expect S_OK.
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
    // The inner scope closes the first store before the second one opens, so what is loaded later
    // has to come from the file and not from a live connection.
    std::unique_ptr<JobStore> store;
    ASSERT_EQ(OpenSqliteJobStore(path, &store), S_OK);
    // Write runs the callback as one unit and returns its result, so the job and its file are
    // committed together.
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
  // The mask drops the file type bits and keeps the permissions: read and write for the owner,
  // nothing for group and others.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST(SqliteJobStore, FailedWriteLeavesNothing) {
  TemporaryDirectory directory;
  std::unique_ptr<JobStore> store;
  ASSERT_EQ(OpenSqliteJobStore(directory.Join("jobs.sqlite"), &store), S_OK);
  JobRecord job = SampleJob();
  EXPECT_EQ(store->Write([&] {
    // The insert's own result is ignored on purpose of the case: what decides is the failure
    // returned next, which must undo an insert made before it.
    store->InsertJob(job);
    return BG_E_TOO_MANY_FILES_IN_JOB;
  }),
            BG_E_TOO_MANY_FILES_IN_JOB);
  // The error came out of Write unchanged, and the job inserted inside the callback must not be
  // found afterwards.
  JobRecord loaded;
  EXPECT_EQ(store->LoadJob(job.id, &loaded), BG_E_NOT_FOUND);
}

TEST(SqliteJobStore, CountsOnlyJobsThatAreNotFinal) {
  TemporaryDirectory directory;
  std::unique_ptr<JobStore> store;
  ASSERT_EQ(OpenSqliteJobStore(directory.Join("jobs.sqlite"), &store), S_OK);
  JobRecord job = SampleJob();
  ASSERT_EQ(store->InsertJob(job), S_OK);
  // The job was counted when it was inserted, so moving it to a final state has to take it off the
  // count again.
  job.state = BG_JOB_STATE_CANCELLED;
  ASSERT_EQ(store->UpdateJob(job), S_OK);
  // Starting at -1 shows that the call really writes the 0, which an untouched variable could
  // otherwise pass for.
  std::int64_t listed = -1;
  ASSERT_EQ(store->CountListedJobs(&listed), S_OK);
  EXPECT_EQ(listed, 0);
  std::vector<GUID> jobs;
  ASSERT_EQ(store->LoadListedJobIds(10, &jobs), S_OK);
  EXPECT_TRUE(jobs.empty());
  // The cutoff lies one past the job's modification time, so the job is old enough whether the
  // comparison includes the bound or not. Until this call the final job is unlisted but still
  // stored.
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
    // Ids 7, 14 and so on up to 147 are asked for but never stored: 21 of the 150, which leaves
    // 129 rows to be found.
    if (i % 7 == 0) continue;
    // The name carries the last digit of the id, so job 23 is "job 3". The loop below recomputes
    // it from the loaded id, which would expose a row paired with the wrong id.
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
  // LoadJobs is held to the set of stored ids and not to the order they were asked in; missing ids
  // are skipped without an error.
  EXPECT_THAT(loaded, ::testing::UnorderedElementsAreArray(stored));
  // The same vector is passed again while it still holds 129 records. A size of 1 shows that
  // LoadJobs replaces the contents instead of appending, and the empty span below must clear it
  // too.
  ASSERT_EQ(store->LoadJobs(std::span(ids).first(1), &records), S_OK);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].id, ids[0]);
  ASSERT_EQ(store->LoadJobs({}, &records), S_OK);
  EXPECT_TRUE(records.empty());
}

// A server may declare up to 63 bits for each file: a job's sums hold at that bound instead of
// failing, for the writer and for a reader alike.
TEST(SqliteJobStore, ProgressHoldsAtSixtyThreeBitsWhereTheSizesSumPastThem) {
  // The largest value of a signed 64-bit integer, which is what an SQLite INTEGER holds. SQLite's
  // own sum() over integers fails with an overflow error beyond it, so adding the sizes plainly
  // would not do.
  constexpr UINT64 kLargest = 0x7FFF'FFFF'FFFF'FFFF;
  struct Case {
    std::vector<std::pair<UINT64, UINT64>> files;  // bytes_total, filled
    StoredProgress expected;
  };
  // In the first case both sums pass the bound and are held at it. In the second, 2^62 plus 2^62 -
  // 1 reaches the bound exactly, while 7 and 8 make 15. In the third, the file of unknown size is
  // counted as one such file and stays out of the total, kLargest plus 3 is held at the bound, and
  // 1, 0 and 2 bytes make 3.
  const std::vector<Case> cases = {
      {{{kLargest, kLargest}, {kLargest, 5}}, {2, 0, 0, kLargest, kLargest}},
      {{{kLargest / 2 + 1, 7}, {kLargest / 2, 8}}, {2, 0, 0, kLargest, 15}},
      {{{kLargest, 1}, {BG_SIZE_UNKNOWN, 0}, {3, 2}}, {3, 0, 1, kLargest, 3}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.files.size());
    TemporaryDirectory directory;
    const std::string path = directory.Join("jobs.sqlite");
    const JobRecord job = SampleJob();
    {
      std::unique_ptr<JobStore> store;
      ASSERT_EQ(OpenSqliteJobStore(path, &store), S_OK);
      ASSERT_EQ(store->InsertJob(job), S_OK);
      for (std::size_t index = 0; index < test.files.size(); ++index) {
        FileRecord file;
        // The index tells the files of one job apart, since they are stored under the job's id and
        // their position.
        file.index = static_cast<std::int64_t>(index);
        file.bytes_total = test.files[index].first;
        file.filled = test.files[index].second;
        ASSERT_EQ(store->InsertFile(job.id, file), S_OK);
      }
      StoredProgress progress;
      ASSERT_EQ(store->LoadProgress(job.id, &progress), S_OK);
      EXPECT_EQ(progress, test.expected);
    }
    // The writer's scope has ended, so the reader gets a closed store and must arrive at the same
    // sums by its own route.
    StoredProgress read;
    ASSERT_EQ(ReadSqliteJobStore(
                  path, [&](JobStore* store) { return store->LoadProgress(job.id, &read); }),
              S_OK);
    EXPECT_EQ(read, test.expected);
  }
}

TEST(SqliteJobStore, ACorruptStoreIsRefusedAndKept) {
  TemporaryDirectory directory;
  std::string path = directory.Join("jobs.sqlite");
  // Two 4096-byte pages' worth of data without the header that an SQLite file begins with, so the
  // refusal is about the content and not about a file that is too short.
  std::string garbage(8192, 'x');
  ASSERT_TRUE(ReplaceFile(path, garbage));
  // Gives the file the mode that a store has when it is created, so that its content is what sets
  // it apart.
  chmod(path.c_str(), 0600);
  std::unique_ptr<JobStore> store;
  EXPECT_EQ(OpenSqliteJobStore(path, &store), kStoreCorrupt);
  // A refused open hands out no store, and the file keeps its bytes: it is neither repaired nor
  // replaced by a new one.
  EXPECT_EQ(store, nullptr);
  EXPECT_EQ(ReadFile(path), garbage);
}

// Opens `path` with SQLite itself and runs `sql` there.
void RunSql(const std::string& path, const char* sql) {
  // sqlite3_open creates a missing file, so this also serves to make databases from nothing. A
  // fatal assertion here ends the helper and not the calling test. sqlite3_exec runs the
  // statements in order and stops at the first one that fails.
  sqlite3* database = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &database), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(database, sql, nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(database);
}

TEST(SqliteJobStore, AStoreWithoutItsTablesIsRefused) {
  TemporaryDirectory directory;
  std::string path = directory.Join("jobs.sqlite");
  // The version number alone claims a store of the first version, but the tables that such a store
  // has are not there.
  RunSql(path, "CREATE TABLE other (x); PRAGMA user_version = 1;");
  std::unique_ptr<JobStore> store;
  EXPECT_EQ(OpenSqliteJobStore(path, &store), kStoreMissingTables);
  // Zero is also the version of a brand-new database. The foreign table has to be noticed, or the
  // file would be taken for an empty one and given a schema of its own.
  RunSql(path, "PRAGMA user_version = 0;");
  EXPECT_EQ(OpenSqliteJobStore(path, &store), kStoreMissingTables);
}

TEST(SqliteJobStore, AStoreFromANewerVersionIsRefused) {
  TemporaryDirectory directory;
  std::string path = directory.Join("jobs.sqlite");
  {
    std::unique_ptr<JobStore> store;
    // Makes a complete store first, so that the version number set below is the one thing that can
    // cause the refusal.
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
  // Set to true beforehand so that the first check has to write false. That the second store was
  // opened after the first must not count as a change.
  bool changed = true;
  ASSERT_EQ(first->CheckForeignChanges(&changed), S_OK);
  EXPECT_FALSE(changed);
  // Committed through the other connection, this insert is what the next check on the first one
  // must report.
  ASSERT_EQ(second->InsertJob(SampleJob()), S_OK);
  ASSERT_EQ(first->CheckForeignChanges(&changed), S_OK);
  EXPECT_TRUE(changed);
}

// ---- Reading without a trace ----

// Every file of a directory and its bytes, to show that a reader changed nothing.
std::map<std::string, std::string> Snapshot(const TemporaryDirectory& directory) {
  // Names are part of the comparison, so a journal, log or shared-memory file that appears or
  // vanishes shows up as a difference just as changed bytes do. Times and modes are not recorded.
  std::map<std::string, std::string> files;
  for (const std::string& name : DirectoryEntries(directory.path())) {
    files[name] = ReadFile(directory.Join(name));
  }
  return files;
}

// A closed store holding SampleJob(): all of it in the file, no -wal or -shm beside it.
void MakeClosedStore(const std::string& path) {
  // The store is destroyed when the helper returns. Being the last connection, it moves its log
  // into the main file and removes the files beside it.
  std::unique_ptr<JobStore> store;
  ASSERT_EQ(OpenSqliteJobStore(path, &store), S_OK);
  ASSERT_EQ(store->InsertJob(SampleJob()), S_OK);
}

// The ids of the listed jobs, read through ReadSqliteJobStore.
HRESULT ReadListed(const std::string& path, std::vector<JobRecord>* jobs, int* reads = nullptr) {
  // The counter goes up once for each run of the callback, which lets tests tell a refused file,
  // with 0 runs, from a read that was repeated.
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
  // S_FALSE is a success code, so FAILED() does not catch it: the caller learns that there is no
  // store, apart from any error. The callback does not run and its vector stays as it was.
  EXPECT_EQ(ReadListed(path, &jobs, &reads), S_FALSE);
  EXPECT_TRUE(DirectoryEntries(directory.path()).empty());
  // The file as a store is created before it is given its schema.
  ASSERT_TRUE(ReplaceFile(path, ""));
  EXPECT_EQ(ReadListed(path, &jobs, &reads), S_FALSE);
  EXPECT_EQ(reads, 0);
  EXPECT_EQ(Snapshot(directory), (std::map<std::string, std::string>{{"jobs.sqlite", ""}}));
}

// A writer killed before the store's first commit leaves a journal that a read-only open
// cannot get past: the reader, which may write here, undoes it as any writer would, and finds
// what was committed, no store yet; a writer then makes one.
TEST(ReadSqliteJobStore, UndoesWhatAKilledWriterLeftUnfinishedAndReadsWhatWasCommitted) {
  TemporaryDirectory directory;
  const std::string path = directory.Join("jobs.sqlite");
  ASSERT_TRUE(LeaveUnfinishedChange(path));

  std::vector<JobRecord> jobs;
  EXPECT_EQ(ReadListed(path, &jobs), S_FALSE);
  EXPECT_THAT(DirectoryEntries(directory.path()), ::testing::ElementsAre("jobs.sqlite"));
  // Undoing the change brings the file back to its size before the first commit, zero bytes. That
  // makes it the same as the empty file of the test above, hence S_FALSE.
  EXPECT_EQ(ReadFile(path).size(), 0u);
  std::unique_ptr<JobStore> store;
  ASSERT_EQ(OpenSqliteJobStore(path, &store), S_OK);
  EXPECT_EQ(LoadListed(store.get(), &jobs), S_OK);
  EXPECT_TRUE(jobs.empty());
}

TEST(ReadSqliteJobStore, ReadsAClosedStoreWithoutCreatingOrChangingAFile) {
  TemporaryDirectory directory;
  const std::string path = directory.Join("jobs.sqlite");
  MakeClosedStore(path);
  const auto before = Snapshot(directory);
  // Confirms that nothing lies beside the main file before the read, so the equal snapshots at the
  // end also mean that no log was created.
  ASSERT_EQ(before.size(), 1u);
  HRESULT write = S_OK;
  EXPECT_EQ(ReadSqliteJobStore(path,
                               [&](JobStore* store) {
                                 std::vector<JobRecord> jobs;
                                 EXPECT_EQ(LoadListed(store, &jobs), S_OK);
                                 EXPECT_EQ(jobs, std::vector<JobRecord>{SampleJob()});
                                 JobRecord other = SampleJob();
                                 // A different id rules out a duplicate key as the reason for the
                                 // failed insert, so the result can only speak for the store being
                                 // closed to writes.
                                 other.id.Data1 = 1;
                                 write = store->InsertJob(other);
                                 // The callback reports success although its insert failed,
                                 // because its return value becomes the result of the read. The
                                 // insert's result travels out through `write`.
                                 return S_OK;
                               }),
            S_OK);
  EXPECT_EQ(write, E_ACCESSDENIED);
  EXPECT_EQ(Snapshot(directory), before);
}

TEST(ReadSqliteJobStore, ReadsWhatALiveWriterHasOnlyInItsLog) {
  TemporaryDirectory directory;
  const std::string path = directory.Join("jobs.sqlite");
  // The writer stays open to the end of the test. Closing it would fold the log into the main file
  // and leave nothing to read from the log.
  std::unique_ptr<JobStore> writer;
  ASSERT_EQ(OpenSqliteJobStore(path, &writer), S_OK);
  ASSERT_EQ(writer->InsertJob(SampleJob()), S_OK);
  const auto before = Snapshot(directory);
  // Without a log file the case would prove nothing, so its presence is asserted before the read.
  ASSERT_TRUE(before.count("jobs.sqlite-wal"));
  std::vector<JobRecord> jobs;
  EXPECT_EQ(ReadListed(path, &jobs), S_OK);
  EXPECT_EQ(jobs, std::vector<JobRecord>{SampleJob()});
  // The shared-memory index is SQLite's own bookkeeping, which every reader writes.
  auto after = Snapshot(directory);
  EXPECT_EQ(after["jobs.sqlite"], before.at("jobs.sqlite"));
  EXPECT_EQ(after["jobs.sqlite-wal"], before.at("jobs.sqlite-wal"));
  // Together with the two comparisons of bytes, this shows that the reader neither added a file
  // nor removed the writer's log.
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
                                 // The writer opens, commits and closes while the reader's
                                 // callback is still running. Its job goes into the log, and since
                                 // the reader's lock stops the final copy, the log outlives the
                                 // writer.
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
  // The read keeps the state it started from: the second job was committed before LoadListed ran
  // and is still not seen.
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(ReadFile(path), file_before);
  std::vector<JobRecord> jobs;
  // A new read finds both jobs. The second one was kept in the log although the main file did not
  // change.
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
  // The vector was filled on three runs and still holds one job. A callback may be run again, so
  // it has to replace its results and not add to them.
  EXPECT_EQ(jobs.size(), 1u);
}

TEST(ReadSqliteJobStore, RefusesWhatIsNotAJobStoreOfThisUserAndLeavesIt) {
  TemporaryDirectory directory;
  const std::string path = directory.Join("jobs.sqlite");
  const struct {
    const char* what;
    // Puts the file in place when its case is reached and not when the table is built, since the
    // cases share one path.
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
         // The target is relative, so it is resolved in the directory of the link. It points to a
         // complete store, which leaves the link itself as the reason for the refusal.
         ASSERT_EQ(symlink("elsewhere.sqlite", path.c_str()), 0);
       },
       E_ACCESSDENIED},
  };
  for (const auto& given : cases) {
    SCOPED_TRACE(given.what);
    for (const std::string& name : DirectoryEntries(directory.path())) {
      // Clears what the previous case left, including files beside the database. For a symbolic
      // link this removes the link and not its target.
      std::remove(directory.Join(name).c_str());
    }
    given.make();
    const auto before = Snapshot(directory);
    int reads = 0;
    std::vector<JobRecord> jobs;
    EXPECT_EQ(ReadListed(path, &jobs, &reads), given.result);
    // The refusal comes before the callback, so code that reads jobs is never handed a file of the
    // wrong kind.
    EXPECT_EQ(reads, 0);
    EXPECT_EQ(Snapshot(directory), before);
  }
}

}  // namespace

// ---- The first version's stores ----

// The schema of the first version, as it made its stores.
constexpr char kVersion1Schema[] = R"sql(
CREATE TABLE jobs (
  id BLOB PRIMARY KEY NOT NULL, type INTEGER NOT NULL, state INTEGER NOT NULL,
  display_name BLOB NOT NULL, description BLOB NOT NULL, priority INTEGER NOT NULL,
  notify_flags INTEGER NOT NULL, notify_program BLOB NOT NULL, notify_parameters BLOB NOT NULL,
  retry_delay INTEGER NOT NULL, no_progress_timeout INTEGER NOT NULL,
  maximum_download_time INTEGER NOT NULL, custom_headers BLOB, proxy_usage INTEGER NOT NULL,
  proxy_list BLOB, proxy_bypass_list BLOB, security_flags INTEGER NOT NULL,
  file_acl_flags INTEGER NOT NULL, owner BLOB NOT NULL, cost_flags INTEGER NOT NULL,
  notification_clsid BLOB NOT NULL, dynamic_content INTEGER NOT NULL,
  high_performance INTEGER NOT NULL, maximum_download_size INTEGER NOT NULL,
  minimum_notification_interval INTEGER NOT NULL, on_demand INTEGER NOT NULL,
  creation_time INTEGER NOT NULL, modification_time INTEGER NOT NULL,
  completion_time INTEGER NOT NULL, error_count INTEGER NOT NULL, failure_code INTEGER NOT NULL,
  failure_context INTEGER NOT NULL, failure_file INTEGER NOT NULL,
  failure_protocol TEXT NOT NULL, failure_detail TEXT NOT NULL, retry_at INTEGER NOT NULL,
  no_progress_since INTEGER NOT NULL, transferrer_pid INTEGER NOT NULL,
  transferrer_start INTEGER NOT NULL, file_count INTEGER NOT NULL
) WITHOUT ROWID;
CREATE INDEX jobs_by_state ON jobs(state);
CREATE INDEX jobs_by_transferrer ON jobs(transferrer_pid);
CREATE TABLE files (
  job_id BLOB NOT NULL, position INTEGER NOT NULL, remote_name BLOB NOT NULL,
  local_name BLOB NOT NULL, temporary_name TEXT NOT NULL, bytes_total INTEGER NOT NULL,
  filled INTEGER NOT NULL, validator TEXT NOT NULL, transferred INTEGER NOT NULL,
  completed INTEGER NOT NULL, PRIMARY KEY (job_id, position)
) WITHOUT ROWID;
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
PRAGMA journal_mode = WAL;
PRAGMA user_version = 1;
)sql";

// This process's start time as the first version named processes by.
std::int64_t OwnStartTicks() {
  // The second field of this line is the program's name in parentheses, which may itself contain
  // spaces and parentheses.
  const std::string stat = ReadFile("/proc/self/stat");
  // Searching from the end finds the parenthesis that closes the name, and two characters further
  // the third field begins.
  std::size_t position = stat.rfind(')') + 2;
  // Each turn moves to the start of the next field, 19 turns from field 3 to field 22, the start
  // time in clock ticks since boot. std::stoll then stops at the space after the number.
  for (int field = 3; field < 22; ++field) position = stat.find(' ', position) + 1;
  return std::stoll(stat.substr(position));
}

// The low numbers 0x11 and 0x22 also serve as creation times and as map keys in the tests below,
// where they stand for the whole id.
const GUID kTransferringJob = {0x11, 0, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 1}};
const GUID kOrphanedJob = {0x22, 0, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 2}};

// A closed store of the first version: a job that this process transfers there (named by its
// pid and start time), one whose process is gone, both counting their time without progress
// on the old clock, and a file.
void MakeVersion1Store(const std::string& path) {
  // The values follow the column order of the schema above. Names are UTF-16 code units, low byte
  // first, so x'6D006500' is the u"me" that the upgrade test expects. The failure code -2145844844
  // is 0x80190194 as a signed 32-bit number, BG_E_HTTP_ERROR_404. The times 123456789 and
  // 987654321 belong to the old clock and must not survive an upgrade.
  const std::string job =
      "INSERT INTO jobs VALUES (?1, 0, ?2, x'6E0061006D006500', x'', 2, 3, x'', x'', 600, "
      "1209600, 7776000, NULL, 0, NULL, NULL, 0, 0, x'6D006500', 0, zeroblob(16), 0, 0, 0, 500, "
      "0, ?3, ?3, 0, 1, -2145844844, 5, 0, 'http', 'the detail', 123456789, 987654321, ?4, ?5, "
      "1);";
  const auto fill = [&](const GUID& id, BG_JOB_STATE state, std::int64_t pid, std::int64_t start) {
    std::string sql = job;
    const auto put = [&](const std::string& name, const std::string& value) {
      // Replaces the placeholders as text, because the script goes to sqlite3_exec, which binds no
      // parameters. The loop runs until none is left, as ?3 occurs twice, so a value must not
      // contain its own placeholder or it would not end.
      for (std::size_t at; (at = sql.find(name)) != std::string::npos;) sql.replace(at, 2, value);
    };
    std::string blob = "x'";
    // Writes the 16 bytes of the GUID in their order in memory, which is the form the store looks
    // ids up by: LoadJob finds the job by the same constant later.
    for (std::size_t i = 0; i < sizeof id; ++i) {
      char hex[3];
      std::snprintf(hex, sizeof hex, "%02X", reinterpret_cast<const unsigned char*>(&id)[i]);
      blob += hex;
    }
    put("?1", blob + "'");
    put("?2", std::to_string(state));
    put("?3", std::to_string(id.Data1));
    put("?4", std::to_string(pid));
    put("?5", std::to_string(start));
    return sql;
  };
  // The schema comes first so that its triggers count both jobs as they are inserted. State 2 is
  // BG_JOB_STATE_TRANSFERRING, so the last statement gives a file to the first job and none to the
  // orphaned one.
  const std::string sql =
      std::string(kVersion1Schema) +
      fill(kTransferringJob, BG_JOB_STATE_TRANSFERRING, getpid(), OwnStartTicks()) +
      // No process has this pid, the kernel's limit.
      fill(kOrphanedJob, BG_JOB_STATE_CONNECTING, 4194304, 1) +
      "INSERT INTO files SELECT id, 0, x'68007400', x'2F007400', '', 10, 4, '\"tag\"', 0, 0 "
      "FROM jobs WHERE state = 2;";
  RunSql(path, sql.c_str());
}

// The shape of a store's tables and indexes, as SQLite describes them.
std::vector<std::string> Shape(const std::string& path) {
  // Compares what SQLite reports about the columns and not the CREATE statements, whose text may
  // differ between a converted table and a new one. Of that text only the ending counts, since it
  // tells whether a table is laid out by its key. Column order, indexes, triggers and the version
  // number all take part.
  std::vector<std::string> shape;
  sqlite3* database = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &database), SQLITE_OK);
  for (const char* sql :
       {"SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('jobs')",
        "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('files')",
        "SELECT name || ' ON ' || tbl_name FROM sqlite_schema WHERE type IN ('index', "
        "'trigger') ORDER BY name",
        "SELECT name, sql LIKE '%WITHOUT ROWID' FROM sqlite_schema WHERE type = 'table' "
        "ORDER BY name",
        "PRAGMA user_version"}) {
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(database, sql, -1, &statement, nullptr), SQLITE_OK);
    while (sqlite3_step(statement) == SQLITE_ROW) {
      std::string row;
      for (int column = 0; column < sqlite3_column_count(statement); ++column) {
        // The pointer is null for an SQL NULL, such as the default of a column that has none, and
        // is valid only until the statement moves on, so the text is copied into the row at once.
        const unsigned char* text = sqlite3_column_text(statement, column);
        row += (text == nullptr ? "NULL" : reinterpret_cast<const char*>(text)) + std::string("|");
      }
      shape.push_back(row);
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(database);
  return shape;
}

TEST(SqliteJobStore, AFirstVersionStoreBecomesTheCurrentOneAndWorks) {
  TemporaryDirectory directory;
  const std::string path = directory.Join("jobs.sqlite");
  MakeVersion1Store(path);
  // Taken right before and after the open, these two times enclose the moment of the upgrade, the
  // new starting point for counting time without progress.
  const std::int64_t before = WallClockNanoseconds();
  std::unique_ptr<JobStore> store;
  ASSERT_EQ(OpenSqliteJobStore(path, &store), S_OK);
  const std::int64_t after = WallClockNanoseconds();

  JobRecord job;
  ASSERT_EQ(store->LoadJob(kTransferringJob, &job), S_OK);
  EXPECT_EQ(job.display_name, u"name");
  EXPECT_EQ(job.owner, u"me");
  EXPECT_EQ(job.state, BG_JOB_STATE_TRANSFERRING);
  EXPECT_EQ(job.failure, (JobFailure{BG_E_HTTP_ERROR_404, BG_ERROR_CONTEXT_REMOTE_FILE, 0, "http",
                                     "the detail"}));
  EXPECT_EQ(job.error_count, 1u);
  // No process is known by a token yet: the job waits for a Resume, and so does its retry.
  EXPECT_TRUE(job.transferrer.empty());
  EXPECT_EQ(VisibleJobState(job), BG_JOB_STATE_QUEUED);
  EXPECT_EQ(job.retry_at, 0);
  // Counting without progress goes on from now, on the wall clock.
  EXPECT_GE(job.no_progress_since, before);
  EXPECT_LE(job.no_progress_since, after);
  EXPECT_TRUE(job.environment.variables.empty());
  std::vector<FileRecord> files;
  ASSERT_EQ(store->LoadFiles(kTransferringJob, &files), S_OK);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].remote_name, u"ht");
  EXPECT_EQ(files[0].filled, 4u);
  EXPECT_EQ(files[0].validator, "\"tag\"");
  std::int64_t listed = 0;
  ASSERT_EQ(store->CountListedJobs(&listed), S_OK);
  // Neither job is in a final state, so the count that the old triggers kept has to come through
  // the upgrade as 2.
  EXPECT_EQ(listed, 2);

  // It works as a store made now does, and has the same shape.
  job.transferrer = CurrentProcess();
  job.environment.variables = {{"no_proxy", "*"}};
  ASSERT_EQ(store->UpdateJob(job), S_OK);
  std::vector<JobRecord> claimed;
  ASSERT_EQ(store->LoadJobsClaimedBy(CurrentProcess(), &claimed), S_OK);
  ASSERT_EQ(claimed.size(), 1u);
  EXPECT_EQ(claimed[0], job);
  // Closes the upgraded store before its shape is read, and frees the variable for a store made
  // from nothing to compare with.
  store.reset();
  const std::string fresh = directory.Join("fresh.sqlite");
  ASSERT_EQ(OpenSqliteJobStore(fresh, &store), S_OK);
  store.reset();
  EXPECT_EQ(Shape(path), Shape(fresh));
}

// A reader changes nothing, so it reads an old store as the old version wrote it: a job is
// transferred by the process its pid and start time name, if that process lives.
TEST(ReadSqliteJobStore, ReadsAFirstVersionStoreAsItIs) {
  TemporaryDirectory directory;
  const std::string path = directory.Join("jobs.sqlite");
  MakeVersion1Store(path);
  const auto before = Snapshot(directory);
  HRESULT write = S_OK;
  std::map<std::uint32_t, BG_JOB_STATE> visible;
  std::map<std::uint32_t, bool> holder_alive;
  EXPECT_EQ(ReadSqliteJobStore(path,
                               [&](JobStore* store) {
                                 std::vector<JobRecord> jobs;
                                 if (HRESULT hr = LoadListed(store, &jobs); FAILED(hr)) return hr;
                                 for (const JobRecord& job : jobs) {
                                   EXPECT_EQ(job.display_name, u"name");
                                   // The visible state depends on whether the holder lives, so it
                                   // can differ from the stored one.
                                   visible[job.id.Data1] = VisibleJobState(job);
                                 }
                                 // Who holds the resumed jobs, by the old identities.
                                 std::vector<ProcessIdentity> holders;
                                 // The first version has no tokens, so the identities returned
                                 // here have to be built from pid and start time, and must then
                                 // work both for finding the holder's jobs and for asking whether
                                 // it is alive.
                                 EXPECT_EQ(store->LoadResumedTransferrers(&holders), S_OK);
                                 for (const ProcessIdentity& holder : holders) {
                                   std::vector<JobRecord> held;
                                   EXPECT_EQ(store->LoadResumedJobsOf(holder, &held), S_OK);
                                   for (const JobRecord& job : held) {
                                     holder_alive[job.id.Data1] = IsProcessAlive(holder);
                                   }
                                 }
                                 // at() throws if the listing came back empty, where plain
                                 // indexing would be undefined. The id is one that exists, so the
                                 // update cannot fail for want of a row.
                                 JobRecord changed = jobs.at(0);
                                 changed.description = u"changed";
                                 write = store->UpdateJob(changed);
                                 return S_OK;
                               }),
            S_OK);
  // The first job was stored as transferring by this very process, which is alive. The other was
  // stored as connecting, but its process is gone, so it shows as queued. After an upgrade the
  // first one shows as queued too, because its old identity is dropped.
  EXPECT_EQ(visible, (std::map<std::uint32_t, BG_JOB_STATE>{
                         {kTransferringJob.Data1, BG_JOB_STATE_TRANSFERRING},
                         {kOrphanedJob.Data1, BG_JOB_STATE_QUEUED}}));
  EXPECT_EQ(holder_alive, (std::map<std::uint32_t, bool>{{kTransferringJob.Data1, true},
                                                         {kOrphanedJob.Data1, false}}));
  EXPECT_EQ(write, E_ACCESSDENIED);
  EXPECT_EQ(Snapshot(directory), before);
}

TEST(SqliteJobStore, AStoreOfALaterVersionIsLeftAsItIs) {
  TemporaryDirectory directory;
  const std::string path = directory.Join("jobs.sqlite");
  MakeClosedStore(path);
  // One above the current version is the nearest value that must be refused, and it moves along
  // when the schema version is raised.
  RunSql(path, ("PRAGMA user_version = " + std::to_string(kJobStoreSchemaVersion + 1)).c_str());
  // Taken after the version was changed, so the comparison at the end covers just the refused open
  // and the refused read.
  const auto before = Snapshot(directory);
  std::unique_ptr<JobStore> store;
  EXPECT_EQ(OpenSqliteJobStore(path, &store), kStoreNewerVersion);
  std::vector<JobRecord> jobs;
  EXPECT_EQ(ReadListed(path, &jobs), kStoreNewerVersion);
  EXPECT_EQ(Snapshot(directory), before);
}

// ---- Stores laid out by their keys, as the first releases wrote them ----

// Gives the closed store at `path` the layout of the first releases: the same columns,
// indexes and triggers, with both tables ordered by their keys.
void LayOutByKey(const std::string& path) {
  sqlite3* database = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &database), SQLITE_OK);
  std::vector<std::string> tables;
  std::vector<std::string> others;
  sqlite3_stmt* statement = nullptr;
  // The definitions are read before anything is renamed, so they still carry the original names.
  // Tables sort first. Indexes that SQLite makes by itself for a primary key have no SQL text and
  // are left out, since they cannot be created by a statement.
  ASSERT_EQ(sqlite3_prepare_v2(database,
                               "SELECT type = 'table', sql FROM sqlite_schema WHERE tbl_name IN "
                               "('jobs', 'files') AND sql IS NOT NULL ORDER BY type = 'table' DESC",
                               -1, &statement, nullptr),
            SQLITE_OK);
  while (sqlite3_step(statement) == SQLITE_ROW) {
    const std::string sql = reinterpret_cast<const char*>(sqlite3_column_text(statement, 1));
    (sqlite3_column_int(statement, 0) != 0 ? tables : others).push_back(sql);
  }
  sqlite3_finalize(statement);
  // Exactly jobs and files are rebuilt. The table listed_jobs is not among them and keeps its
  // count.
  ASSERT_EQ(tables.size(), 2u);
  // Renaming frees the table names for the new definitions. Indexes and triggers follow the
  // renamed tables and keep their own names, so they have to be dropped before they can be created
  // again. The transaction makes the change whole or not at all.
  std::string sql =
      "BEGIN; ALTER TABLE jobs RENAME TO old_jobs; ALTER TABLE files RENAME TO old_files; "
      "DROP TRIGGER listed_on_insert; DROP TRIGGER listed_on_delete; DROP TRIGGER "
      "listed_on_final; DROP TRIGGER listed_on_revival; DROP INDEX jobs_by_state; DROP INDEX "
      "jobs_by_transferrer; DROP INDEX jobs_by_age;";
  // The stored text ends at the closing parenthesis with no semicolon, so the clause can simply be
  // appended. It makes the primary key the order of the rows.
  for (const std::string& table : tables) sql += table + " WITHOUT ROWID;";
  sql +=
      "INSERT INTO jobs SELECT * FROM old_jobs; INSERT INTO files SELECT * FROM old_files; "
      "DROP TABLE old_jobs; DROP TABLE old_files;";
  // Indexes and triggers come back after the rows were copied. Were the insert trigger there
  // during the copy, it would count each listed job a second time.
  for (const std::string& other : others) sql += other + ";";
  sql += "COMMIT;";
  EXPECT_EQ(sqlite3_exec(database, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(database);
  sqlite3_close(database);
}

// The creation times of the jobs, or of the files' jobs, in the order of the table's rows.
std::vector<std::int64_t> CreationTimesAsLaidOut(const std::string& path, const char* table) {
  std::vector<std::int64_t> times;
  sqlite3* database = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &database), SQLITE_OK);
  // A scan of the table itself gives its rows in the order they are laid out in; a column
  // that no index holds keeps the scan off the indexes.
  const std::string sql = std::string(table) == "jobs"
                              ? "SELECT creation_time, owner FROM jobs NOT INDEXED"
                              : "SELECT (SELECT creation_time FROM jobs WHERE id = job_id), "
                                "local_name FROM files NOT INDEXED";
  sqlite3_stmt* statement = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(database, sql.c_str(), -1, &statement, nullptr), SQLITE_OK);
  while (sqlite3_step(statement) == SQLITE_ROW) times.push_back(sqlite3_column_int64(statement, 0));
  sqlite3_finalize(statement);
  sqlite3_close(database);
  return times;
}

// Jobs whose keys sort against the order they were created in, each with two files, the last
// one final.
std::vector<JobRecord> JobsAgainstTheirKeys() {
  std::vector<JobRecord> jobs;
  for (std::uint32_t i = 0; i < 5; ++i) {
    JobRecord job = SampleJob();
    // Ids run down from 100 to 96 while creation times run up from 1000 to 1004. All five fit in
    // the first byte of the stored id, so they compare as bytes the way they do as numbers.
    job.id.Data1 = 100 - i;
    job.creation_time = job.modification_time = 1000 + i;
    job.file_count = 2;
    // The last job is final: it is stored and must survive the conversion, but it is absent from
    // listings and from the count.
    job.state = i == 4 ? BG_JOB_STATE_ACKNOWLEDGED : BG_JOB_STATE_QUEUED;
    jobs.push_back(job);
  }
  return jobs;
}

// Derives each value from the job and the index, so a file that ended up with the wrong job or
// position would not compare equal. For job 100 and index 1 the remote name ends in "w", since 100
// % 26 is 22, the local name ends in "f1", and filled is 101.
FileRecord FileOf(const JobRecord& job, std::int64_t index) {
  FileRecord file;
  file.index = index;
  file.remote_name = u"http://127.0.0.1/" + std::u16string(1, u'a' + job.id.Data1 % 26);
  file.local_name = u"/tmp/f" + std::u16string(1, u'0' + static_cast<char16_t>(index));
  file.filled = job.id.Data1 + index;
  return file;
}

TEST(SqliteJobStore, AStoreLaidOutByItsKeysIsLaidOutInTheOrderItsJobsCameAndKeepsEveryRow) {
  TemporaryDirectory directory;
  const std::string path = directory.Join("jobs.sqlite");
  const std::vector<JobRecord> jobs = JobsAgainstTheirKeys();
  {
    std::unique_ptr<JobStore> store;
    ASSERT_EQ(OpenSqliteJobStore(path, &store), S_OK);
    for (const JobRecord& job : jobs) {
      ASSERT_EQ(store->InsertJob(job), S_OK);
      for (std::int64_t index : {0, 1})
        ASSERT_EQ(store->InsertFile(job.id, FileOf(job, index)), S_OK);
    }
  }
  LayOutByKey(path);
  const std::vector<std::int64_t> by_key = {1004, 1003, 1002, 1001, 1000};
  // Checks that the helper really produced the old layout. Otherwise the conversion below could
  // pass without having had anything to do.
  ASSERT_EQ(CreationTimesAsLaidOut(path, "jobs"), by_key);

  // A reader reads it as it is, and leaves it so.
  const auto before = Snapshot(directory);
  std::vector<JobRecord> listed;
  ASSERT_EQ(ReadListed(path, &listed), S_OK);
  // Four of the five jobs are listed, as the acknowledged one is final.
  EXPECT_EQ(listed.size(), 4u);
  EXPECT_EQ(Snapshot(directory), before);

  std::unique_ptr<JobStore> store;
  // Opening for writing is what rebuilds the tables; no other call is needed before the order is
  // checked.
  ASSERT_EQ(OpenSqliteJobStore(path, &store), S_OK);
  EXPECT_EQ(CreationTimesAsLaidOut(path, "jobs"),
            (std::vector<std::int64_t>{1000, 1001, 1002, 1003, 1004}));
  // The two files of a job lie side by side and the jobs follow one another by creation, not by
  // id.
  EXPECT_EQ(
      CreationTimesAsLaidOut(path, "files"),
      (std::vector<std::int64_t>{1000, 1000, 1001, 1001, 1002, 1002, 1003, 1003, 1004, 1004}));
  for (const JobRecord& job : jobs) {
    JobRecord stored;
    ASSERT_EQ(store->LoadJob(job.id, &stored), S_OK);
    // Covers the final job as well, which a check by way of the listing would miss.
    EXPECT_EQ(stored, job);
    std::vector<FileRecord> files;
    ASSERT_EQ(store->LoadFiles(job.id, &files), S_OK);
    EXPECT_EQ(files, (std::vector<FileRecord>{FileOf(job, 0), FileOf(job, 1)}));
  }
  // The count of listed jobs came along, and the triggers that keep it work again.
  std::int64_t count = 0;
  ASSERT_EQ(store->CountListedJobs(&count), S_OK);
  EXPECT_EQ(count, 4);
  // The sample's own id lies far from 96 to 100, so this insert adds a fifth listed job and does
  // not collide with a converted one.
  JobRecord added = SampleJob();
  added.creation_time = 2000;
  ASSERT_EQ(store->InsertJob(added), S_OK);
  ASSERT_EQ(store->CountListedJobs(&count), S_OK);
  EXPECT_EQ(count, 5);
  store.reset();
  const std::string fresh = directory.Join("fresh.sqlite");
  ASSERT_EQ(OpenSqliteJobStore(fresh, &store), S_OK);
  store.reset();
  // The converted store must match one made from nothing, including the table layout and the
  // indexes and triggers that the rebuild had to put back.
  EXPECT_EQ(Shape(path), Shape(fresh));
}
