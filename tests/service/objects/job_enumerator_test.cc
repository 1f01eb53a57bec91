// The job enumerator over a service of the test's own: what it hands out when the store
// changes between the listing and the handing out.
#include "service/objects/job_enumerator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/com/task_memory.h"
#include "service/jobs/transfer_service.h"
#include "service/objects/job.h"
#include "service/store/sqlite_job_store.h"
#include "service/user_service.h"
#include "tests/service/owned_interface.h"
#include "tests/service/servers/test_files.h"

namespace {

class JobEnumeratorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::unique_ptr<JobStore> store;
    ASSERT_EQ(OpenSqliteJobStore(directory_.Join("jobs.sqlite"), &store), S_OK);
    service_ = StartService(std::move(store), ServiceLimits());
  }
  void TearDown() override { service_->Shutdown(); }

  GUID CreateJob() {
    JobRecord job;
    EXPECT_EQ(service_->CreateJob(u"job", BG_JOB_TYPE_DOWNLOAD, &job), S_OK);
    return job.id;
  }

  GUID IdOf(IBackgroundCopyJob* job) {
    GUID id = GUID_NULL;
    EXPECT_EQ(job->GetId(&id), S_OK);
    return id;
  }

  TemporaryDirectory directory_;
  std::shared_ptr<TransferService> service_;
};

// Another process may purge a job that ended while this one walks the list: the walk goes on
// with the jobs that are still there.
TEST_F(JobEnumeratorTest, AJobGoneFromTheStoreBeforeItIsHandedOutIsPassedOver) {
  const GUID first = CreateJob();
  const GUID gone = CreateJob();
  const GUID last = CreateJob();
  Owned<IEnumBackgroundCopyJobs> jobs;
  ASSERT_EQ(MakeJobEnumerator(service_, jobs.Out()), S_OK);
  ASSERT_EQ(service_->Cancel(gone), S_OK);
  ASSERT_EQ(service_->store().Write(
                [](JobStore* store) { return store->PurgeFinalJobs(std::uint64_t{1} << 62); }),
            S_OK);

  IBackgroundCopyJob* handed[3] = {};
  ULONG fetched = 0;
  EXPECT_EQ(jobs->Next(3, handed, &fetched), S_FALSE);
  const auto got = AdoptAll(handed, fetched);
  ASSERT_EQ(fetched, 2u);
  EXPECT_EQ(IdOf(got[0]), first);
  EXPECT_EQ(IdOf(got[1]), last);
}

// The jobs are read a few at a time: past the first few, each job is still the one listed in
// its place, and each reads as stored when it is handed out, not as stored when its
// neighbours were read.
TEST_F(JobEnumeratorTest, EveryJobIsHandedOutInItsPlaceAsStoredThen) {
  std::vector<GUID> ids;
  for (int i = 0; i < 150; ++i) ids.push_back(CreateJob());
  Owned<IEnumBackgroundCopyJobs> jobs;
  ASSERT_EQ(MakeJobEnumerator(service_, jobs.Out()), S_OK);

  std::vector<GUID> handed_out;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // Some renamed after the jobs before them were handed out.
    const bool renamed = i % 10 == 5;
    if (renamed) {
      ASSERT_EQ(service_->ModifyJob(ids[i],
                                    [](JobRecord* job) {
                                      job->display_name = u"renamed";
                                      return S_OK;
                                    }),
                S_OK);
    }
    Owned<IBackgroundCopyJob> job;
    ASSERT_EQ(jobs->Next(1, job.Out(), nullptr), S_OK);
    handed_out.push_back(IdOf(job));
    LPWSTR name = nullptr;
    ASSERT_EQ(job->GetDisplayName(&name), S_OK);
    EXPECT_EQ(std::u16string(name), renamed ? u"renamed" : u"job") << "job " << i;
    CoTaskMemFree(name);
  }
  EXPECT_EQ(handed_out, ids);
  Owned<IBackgroundCopyJob> past_the_end;
  EXPECT_EQ(jobs->Next(1, past_the_end.Out(), nullptr), S_FALSE);
}

// The listing is the queue as it was when the enumerator was made, read a page at a time:
// jobs that end later are still in it, jobs made later are not, whichever page they fall in.
TEST_F(JobEnumeratorTest, ListsTheQueueAsItWasWhenMadeAcrossPages) {
  std::vector<GUID> made;
  for (int i = 0; i < 140; ++i) made.push_back(CreateJob());
  ASSERT_EQ(service_->Cancel(made[70]), S_OK);
  made.erase(made.begin() + 70);  // ended before: not listed
  Owned<IEnumBackgroundCopyJobs> jobs;
  ASSERT_EQ(MakeJobEnumerator(service_, jobs.Out()), S_OK);
  ASSERT_EQ(service_->Cancel(made[3]), S_OK);
  ASSERT_EQ(service_->Cancel(made[130]), S_OK);
  CreateJob();
  ULONG count = 0;
  ASSERT_EQ(jobs->GetCount(&count), S_OK);
  EXPECT_EQ(count, made.size());

  std::vector<GUID> listed;
  IBackgroundCopyJob* handed[50] = {};
  ULONG fetched = 0;
  do {
    ASSERT_TRUE(SUCCEEDED(jobs->Next(50, handed, &fetched)));
    for (Owned<IBackgroundCopyJob>& job : AdoptAll(handed, fetched)) listed.push_back(IdOf(job));
  } while (fetched == 50);
  EXPECT_EQ(listed, made);

  // Skip, Reset and Clone keep their places in the pages.
  ASSERT_EQ(jobs->Reset(), S_OK);
  ASSERT_EQ(jobs->Skip(100), S_OK);
  Owned<IEnumBackgroundCopyJobs> clone;
  ASSERT_EQ(jobs->Clone(clone.Out()), S_OK);
  Owned<IBackgroundCopyJob> job;
  ASSERT_EQ(clone->Next(1, job.Out(), nullptr), S_OK);
  EXPECT_EQ(IdOf(job), made[100]);
  EXPECT_EQ(jobs->Skip(100), S_FALSE);
  EXPECT_EQ(jobs->Next(1, job.Out(), nullptr), S_FALSE);
}

// The files come with the page of their job, in their order, however the page's end falls
// among a job's files; a job of many files reads its own when asked.
TEST_F(JobEnumeratorTest, EachJobOfAPageHasItsOwnFilesInOrder) {
  // Pages are of 64 jobs: 0 and 62 have none, 63 (a page's last) three, 64 seventeen.
  const std::vector<int> file_counts = [] {
    std::vector<int> counts(70, 1);
    counts[0] = counts[62] = 0;
    counts[63] = 3;
    counts[64] = 17;
    return counts;
  }();
  std::vector<GUID> made;
  for (std::size_t i = 0; i < file_counts.size(); ++i) {
    made.push_back(CreateJob());
    Owned<IBackgroundCopyJob> job;
    ASSERT_EQ(JobObjectFor(service_, made.back(), job.Out()), S_OK);
    for (int f = 0; f < file_counts[i]; ++f) {
      const std::string local = directory_.Join(std::to_string(i) + "-" + std::to_string(f));
      const std::u16string wide_local(local.begin(), local.end());
      ASSERT_EQ(job->AddFile(u"file:///etc/hostname", wide_local.c_str()), S_OK);
    }
  }
  Owned<IEnumBackgroundCopyJobs> jobs;
  ASSERT_EQ(MakeJobEnumerator(service_, jobs.Out()), S_OK);
  for (std::size_t i = 0; i < file_counts.size(); ++i) {
    SCOPED_TRACE(i);
    Owned<IBackgroundCopyJob> job;
    ASSERT_EQ(jobs->Next(1, job.Out(), nullptr), S_OK);
    EXPECT_EQ(IdOf(job), made[i]);
    BG_JOB_PROGRESS progress{};
    ASSERT_EQ(job->GetProgress(&progress), S_OK);
    EXPECT_EQ(progress.FilesTotal, static_cast<ULONG>(file_counts[i]));
    Owned<IEnumBackgroundCopyFiles> files;
    ASSERT_EQ(job->EnumFiles(files.Out()), S_OK);
    std::vector<std::string> locals;
    for (;;) {
      Owned<IBackgroundCopyFile> file;
      if (files->Next(1, file.Out(), nullptr) != S_OK) break;
      LPWSTR name = nullptr;
      ASSERT_EQ(file->GetLocalName(&name), S_OK);
      locals.emplace_back(name, name + std::char_traits<char16_t>::length(name));
      CoTaskMemFree(name);
    }
    std::vector<std::string> expected;
    for (int f = 0; f < file_counts[i]; ++f) {
      expected.push_back(directory_.Join(std::to_string(i) + "-" + std::to_string(f)));
    }
    EXPECT_EQ(locals, expected);
  }
  Owned<IBackgroundCopyJob> past;
  EXPECT_EQ(jobs->Next(1, past.Out(), nullptr), S_FALSE);
}

// A store written by other hands may hold more files than its job's count says: such a job
// gets them all, not the part a page has room for.
TEST_F(JobEnumeratorTest, AJobOfMoreFilesThanItsCountGetsThemAll) {
  const GUID id = CreateJob();
  constexpr int kFiles = 40;
  ASSERT_EQ(service_->store().Write([&](JobStore* store) {
    for (int i = 0; i < kFiles; ++i) {
      FileRecord file;
      file.index = i;
      file.remote_name = u"file:///etc/hostname";
      file.local_name = u"/nonexistent/" + std::u16string(1, static_cast<char16_t>(u'A' + i));
      if (HRESULT hr = store->InsertFile(id, file); FAILED(hr)) return hr;
    }
    return S_OK;
  }),
            S_OK);
  Owned<IEnumBackgroundCopyJobs> jobs;
  ASSERT_EQ(MakeJobEnumerator(service_, jobs.Out()), S_OK);
  Owned<IBackgroundCopyJob> job;
  ASSERT_EQ(jobs->Next(1, job.Out(), nullptr), S_OK);
  BG_JOB_PROGRESS progress{};
  ASSERT_EQ(job->GetProgress(&progress), S_OK);
  EXPECT_EQ(progress.FilesTotal, static_cast<ULONG>(kFiles));
  Owned<IEnumBackgroundCopyFiles> files;
  ASSERT_EQ(job->EnumFiles(files.Out()), S_OK);
  ULONG count = 0;
  ASSERT_EQ(files->GetCount(&count), S_OK);
  EXPECT_EQ(count, static_cast<ULONG>(kFiles));
}

// A job handed out answers its progress and its files from the page's read until something
// changes them; then from the store.
TEST_F(JobEnumeratorTest, AHandedOutJobsProgressAndFilesFollowTheStore) {
  const GUID id = CreateJob();
  {
    Owned<IBackgroundCopyJob> job;
    ASSERT_EQ(JobObjectFor(service_, id, job.Out()), S_OK);
    const std::string local = directory_.Join("out");
    const std::u16string wide_local(local.begin(), local.end());
    ASSERT_EQ(job->AddFile(u"file:///etc/hostname", wide_local.c_str()), S_OK);
  }
  Owned<IEnumBackgroundCopyJobs> jobs;
  ASSERT_EQ(MakeJobEnumerator(service_, jobs.Out()), S_OK);
  Owned<IBackgroundCopyJob> job;
  ASSERT_EQ(jobs->Next(1, job.Out(), nullptr), S_OK);
  BG_JOB_PROGRESS progress{};
  ASSERT_EQ(job->GetProgress(&progress), S_OK);
  EXPECT_EQ(progress.FilesTotal, 1u);
  EXPECT_EQ(progress.BytesTotal, BG_SIZE_UNKNOWN);

  ASSERT_EQ(service_->store().Write([&](JobStore* store) {
    FileRecord file;
    if (HRESULT hr = store->LoadFile(id, 0, &file); FAILED(hr)) return hr;
    file.bytes_total = 10;
    file.filled = 4;
    return store->UpdateFile(id, file);
  }),
            S_OK);
  ASSERT_EQ(job->GetProgress(&progress), S_OK);
  EXPECT_EQ(progress.BytesTotal, 10u);
  EXPECT_EQ(progress.BytesTransferred, 4u);
  Owned<IEnumBackgroundCopyFiles> files;
  ASSERT_EQ(job->EnumFiles(files.Out()), S_OK);
  Owned<IBackgroundCopyFile> file;
  ASSERT_EQ(files->Next(1, file.Out(), nullptr), S_OK);
  BG_FILE_PROGRESS file_progress{};
  ASSERT_EQ(file->GetProgress(&file_progress), S_OK);
  EXPECT_EQ(file_progress.BytesTransferred, 4u);
}

}  // namespace
