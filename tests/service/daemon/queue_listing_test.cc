// The queue as `quillory-service --list` reads and shows it, from a store made row by row.
#include "service/daemon/queue_listing.h"

#include <gtest/gtest.h>

#include <memory>

#include "service/daemon/queue_json.h"
#include "service/daemon/queue_table.h"
#include "service/store/process_identity.h"
#include "service/store/sqlite_job_store.h"
#include "service/store/store_errors.h"
#include "tests/service/servers/test_files.h"

namespace {

JobRecord Job(std::uint32_t number, std::u16string name, BG_JOB_STATE state) {
  JobRecord job;
  job.id = {number, 0x0102, 0x4304, {0x85, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C}};
  job.display_name = std::move(name);
  job.state = state;
  // The listing's order.
  job.creation_time = job.modification_time = number;
  return job;
}

FileRecord File(std::int64_t index, std::u16string url, std::u16string destination, UINT64 filled,
                UINT64 total, bool transferred = false) {
  FileRecord file;
  file.index = index;
  file.remote_name = std::move(url);
  file.local_name = std::move(destination);
  file.filled = filled;
  file.bytes_total = total;
  file.transferred = transferred;
  return file;
}

const JobFailure kNotFound = {BG_E_HTTP_ERROR_404, BG_ERROR_CONTEXT_REMOTE_FILE, 0, "http",
                              "127.0.0.1 answered with HTTP status 404 (Not Found)."};

class QueueListingTest : public ::testing::Test {
 protected:
  std::string StorePath() const { return directory_.Join("jobs.sqlite"); }

  void Store(JobRecord job, const std::vector<FileRecord>& files) {
    std::unique_ptr<JobStore> store;
    ASSERT_EQ(OpenSqliteJobStore(StorePath(), &store), S_OK);
    job.file_count = static_cast<std::int64_t>(files.size());
    ASSERT_EQ(store->Write([&] {
      if (HRESULT hr = store->InsertJob(job); FAILED(hr)) return hr;
      for (const FileRecord& file : files) {
        if (HRESULT hr = store->InsertFile(job.id, file); FAILED(hr)) return hr;
      }
      return S_OK;
    }),
              S_OK);
  }

  std::vector<ListedJob> Listed() {
    std::vector<ListedJob> jobs;
    EXPECT_EQ(ReadQueueListing(StorePath(), &jobs), S_OK);
    return jobs;
  }

  // A queue with a job in each state that matters to a reader, and two that are over.
  void StoreMixedQueue() {
    JobRecord orphaned = Job(1, u"BITS Sample Job", BG_JOB_STATE_TRANSFERRING);
    // Its process is gone: nobody holds its token's lock.
    orphaned.transferrer.token = {0xDE, 0xAD};
    Store(orphaned, {File(0, u"http://127.0.0.1:8080/a.bin", u"/tmp/a.bin", 100, 1000)});
    JobRecord transferring = Job(2, u"two files", BG_JOB_STATE_TRANSFERRING);
    transferring.transferrer = CurrentProcess();
    Store(transferring, {File(0, u"http://h/1", u"/tmp/1", 500, 500, true),
                         File(1, u"http://h/2", u"/tmp/2", 10, BG_SIZE_UNKNOWN)});
    JobRecord failing =
        Job(3, u"\u00DCn\u00EFc\u00F8d\u00E9 \u6587\u4EF6", BG_JOB_STATE_TRANSIENT_ERROR);
    failing.failure = kNotFound;
    Store(failing, {File(0, u"http://127.0.0.1:8080/missing", u"/tmp/\u4E0B\u8F7D.bin", 0,
                         BG_SIZE_UNKNOWN)});
    // The store never holds a login; one written by other hands might.
    Store(Job(4, u"with a login", BG_JOB_STATE_SUSPENDED),
          {File(0, u"https://user:secret@example.invalid/private?q=1", u"/tmp/p", 0, 0)});
    Store(Job(5, u"cancelled", BG_JOB_STATE_CANCELLED), {});
    Store(Job(6, u"acknowledged", BG_JOB_STATE_ACKNOWLEDGED), {});
    Store(Job(7, u"a URL that does not parse", BG_JOB_STATE_ERROR),
          {File(0, u"ftp://user:secret@host/x", u"/tmp/x", 0, 0)});
    Store(Job(8, u"done", BG_JOB_STATE_TRANSFERRED),
          {File(0, u"file:///srv/f", u"/tmp/f", 3, 3, true)});
  }

  TemporaryDirectory directory_;
};

TEST_F(QueueListingTest, ListsTheJobsThatAreNotOverAsTheInterfacesShowThem) {
  StoreMixedQueue();
  const std::vector<ListedJob> jobs = Listed();
  ASSERT_EQ(jobs.size(), 6u);
  const struct {
    std::uint32_t number;
    BG_JOB_STATE state;
    std::int64_t files_done, files_total;
    UINT64 bytes_done;
    std::optional<UINT64> bytes_total;
  } expected[] = {
      // A job whose transferring process died reads Queued.
      {1, BG_JOB_STATE_QUEUED, 0, 1, 100, 1000},
      {2, BG_JOB_STATE_TRANSFERRING, 1, 2, 510, std::nullopt},
      {3, BG_JOB_STATE_TRANSIENT_ERROR, 0, 1, 0, std::nullopt},
      {4, BG_JOB_STATE_SUSPENDED, 0, 1, 0, 0},
      {7, BG_JOB_STATE_ERROR, 0, 1, 0, 0},
      {8, BG_JOB_STATE_TRANSFERRED, 1, 1, 3, 3},
  };
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    SCOPED_TRACE(jobs[i].name);
    EXPECT_EQ(jobs[i].id.Data1, expected[i].number);
    EXPECT_EQ(jobs[i].state, expected[i].state);
    EXPECT_EQ(jobs[i].files_done, expected[i].files_done);
    EXPECT_EQ(jobs[i].files_total, expected[i].files_total);
    EXPECT_EQ(jobs[i].bytes_done, expected[i].bytes_done);
    EXPECT_EQ(jobs[i].bytes_total, expected[i].bytes_total);
    EXPECT_EQ(jobs[i].error.has_value(), i == 2);
  }
  EXPECT_EQ(jobs[2].name,
            "\xC3\x9Cn\xC3\xAF"
            "c\xC3\xB8"
            "d\xC3\xA9 \xE6\x96\x87\xE4\xBB\xB6");
  EXPECT_EQ(jobs[2].files[0].destination, "/tmp/\xE4\xB8\x8B\xE8\xBD\xBD.bin");
  EXPECT_EQ(jobs[2].error->code, BG_E_HTTP_ERROR_404);
  EXPECT_EQ(jobs[2].error->context, "The error occurred while reading the remote file.");
  EXPECT_EQ(jobs[2].error->description,
            "The server reported that the requested file was not found (HTTP 404). 127.0.0.1 "
            "answered with HTTP status 404 (Not Found).");
  EXPECT_EQ(jobs[3].files[0].url, "https://example.invalid/private?q=1");
  EXPECT_EQ(jobs[4].files[0].url, "");
  EXPECT_NE(jobs[4].files[0].url_refusal, "");
}

TEST_F(QueueListingTest, NeitherFormShowsAUrlsLogin) {
  StoreMixedQueue();
  const std::vector<ListedJob> jobs = Listed();
  for (const std::string& shown :
       {FormatQueueTable(StorePath(), jobs), FormatQueueJson(StorePath(), jobs)}) {
    EXPECT_EQ(shown.find("secret"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("user"), std::string::npos) << shown;
    EXPECT_NE(shown.find("https://example.invalid/private?q=1"), std::string::npos) << shown;
  }
}

TEST_F(QueueListingTest, TheTableLinesUpNonAsciiNamesAndListsEveryFile) {
  JobRecord failing = Job(3, u"\u6587\u4EF6 \u00FC", BG_JOB_STATE_TRANSIENT_ERROR);
  failing.failure = kNotFound;
  Store(failing, {File(0, u"http://h/missing", u"/tmp/\u4E0B\u8F7D.bin", 0, BG_SIZE_UNKNOWN)});
  Store(
      Job(4, u"two\nlines", BG_JOB_STATE_QUEUED),
      {File(0, u"http://h/1", u"/tmp/1", 500, 500, true), File(1, u"http://h/22", u"/t/2", 7, 9)});
  // Each of 文件 is two columns wide, ü one: the name is six columns wide.
  const std::string expected[] = {
      "ID                                      STATE            NAME       FILES   BYTES      "
      "   URL               DESTINATION    LAST ERROR",
      "{00000003-0102-4304-8506-0708090A0B0C}  Transient Error  \xE6\x96\x87\xE4\xBB\xB6 \xC3\xBC"
      "     0 of 1  0 of unknown  http://h/missing  /tmp/\xE4\xB8\x8B\xE8\xBD\xBD.bin  The server "
      "reported that the requested file was not found (HTTP 404). 127.0.0.1 answered with HTTP "
      "status 404 (Not Found).",
      "{00000004-0102-4304-8506-0708090A0B0C}  Queued           two?lines  1 of 2  507 of 509 "
      "   http://h/1        /tmp/1",
      std::string(90, ' ') + "http://h/22       /t/2",
  };
  std::string table;
  for (const std::string& line : expected) table += line + "\n";
  EXPECT_EQ(FormatQueueTable(StorePath(), Listed()), table);
}

TEST_F(QueueListingTest, TheJsonEscapesTextsAndGivesSizesAsNumbersOrNull) {
  JobRecord failing = Job(3, u"say \"hi\" \\ \u00FC\n\t\x01", BG_JOB_STATE_TRANSIENT_ERROR);
  failing.failure = kNotFound;
  Store(failing, {File(0, u"http://h/missing", u"/tmp/\u4E0B\u8F7D.bin", 0, BG_SIZE_UNKNOWN)});
  Store(Job(4, u"ok", BG_JOB_STATE_QUEUED), {File(0, u"http://h/1", u"/tmp/1", 5, 9)});
  EXPECT_EQ(
      FormatQueueJson("/state/quillory/jobs.sqlite", Listed()),
      "{\"store\":\"/state/quillory/jobs.sqlite\",\"jobs\":["
      "{\"id\":\"{00000003-0102-4304-8506-0708090A0B0C}\","
      "\"name\":\"say \\\"hi\\\" \\\\ \xC3\xBC\\n\\t\\u0001\",\"state\":\"Transient Error\","
      "\"files_done\":0,\"files_total\":1,\"bytes_done\":0,\"bytes_total\":null,"
      "\"files\":[{\"url\":\"http://h/missing\",\"destination\":\"/tmp/\xE4\xB8\x8B\xE8\xBD\xBD"
      ".bin\",\"bytes_done\":0,\"bytes_total\":null}],"
      "\"error\":{\"code\":\"0x80190194\",\"context\":\"The error occurred while reading the "
      "remote file.\",\"description\":\"The server reported that the requested file was not "
      "found (HTTP 404). 127.0.0.1 answered with HTTP status 404 (Not Found).\"}},"
      "{\"id\":\"{00000004-0102-4304-8506-0708090A0B0C}\",\"name\":\"ok\",\"state\":\"Queued\","
      "\"files_done\":0,\"files_total\":1,\"bytes_done\":5,\"bytes_total\":9,"
      "\"files\":[{\"url\":\"http://h/1\",\"destination\":\"/tmp/1\",\"bytes_done\":5,"
      "\"bytes_total\":9}],\"error\":null}]}\n");
}

TEST_F(QueueListingTest, NoStoreListsNothingAndCreatesNothing) {
  EXPECT_TRUE(Listed().empty());
  EXPECT_TRUE(DirectoryEntries(directory_.path()).empty());
  EXPECT_EQ(FormatQueueTable(StorePath(), {}), "No jobs in " + StorePath() + ".\n");
  EXPECT_EQ(FormatQueueJson("/s", {}), "{\"store\":\"/s\",\"jobs\":[]}\n");
}

TEST_F(QueueListingTest, ADamagedStoreIsAFailure) {
  ASSERT_TRUE(ReplaceFile(StorePath(), std::string(8192, 'x')));
  std::vector<ListedJob> jobs(1);
  EXPECT_EQ(ReadQueueListing(StorePath(), &jobs), kStoreCorrupt);
  EXPECT_TRUE(jobs.empty());
}

}  // namespace
