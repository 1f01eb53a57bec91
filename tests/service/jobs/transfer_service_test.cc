// The service's limits, with small ones given to a service of the test's own; the real ones
// (100,000 jobs, 10,000 files per job) are the defaults of ServiceLimits. And the end of the
// user's service when its process ends.
#include "service/jobs/transfer_service.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "service/objects/job_enumerator.h"
#include "service/objects/job.h"
#include "service/store/sqlite_job_store.h"
#include "service/text/result_texts.h"
#include "service/user_service.h"
#include "tests/service/client_process.h"
#include "tests/service/owned_interface.h"
#include "tests/service/servers/test_files.h"
#include "tests/service/service_test_support.h"

namespace {

ULONG FileCount(IBackgroundCopyJob* job) {
  BG_JOB_PROGRESS progress{};
  EXPECT_EQ(job->GetProgress(&progress), S_OK);
  return progress.FilesTotal;
}

class ServiceLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::unique_ptr<JobStore> store;
    ASSERT_EQ(OpenSqliteJobStore(directory_.Join("jobs.sqlite"), &store), S_OK);
    ServiceLimits limits;
    limits.jobs_per_user = 3;
    limits.files_per_job = 2;
    service_ = StartService(std::move(store), limits);
  }
  void TearDown() override { service_->Shutdown(); }

  // The ids of the jobs that EnumJobs lists, in its order; GetCount says as many.
  std::vector<GUID> Listed() {
    std::vector<GUID> ids;
    Owned<IEnumBackgroundCopyJobs> jobs;
    EXPECT_EQ(MakeJobEnumerator(service_, jobs.Out()), S_OK);
    if (jobs == nullptr) return ids;
    for (;;) {
      Owned<IBackgroundCopyJob> job;
      if (jobs->Next(1, job.Out(), nullptr) != S_OK) break;
      GUID id = GUID_NULL;
      EXPECT_EQ(job->GetId(&id), S_OK);
      ids.push_back(id);
    }
    ULONG count = 0;
    EXPECT_EQ(jobs->GetCount(&count), S_OK);
    EXPECT_EQ(count, ids.size());
    return ids;
  }

  TemporaryDirectory directory_;
  std::shared_ptr<TransferService> service_;
};

TEST_F(ServiceLimitsTest, JobsPastTheLimitAreRefusedUntilOneEnds) {
  JobRecord jobs[3];
  for (JobRecord& job : jobs)
    ASSERT_EQ(service_->CreateJob(u"job", BG_JOB_TYPE_DOWNLOAD, &job), S_OK);
  JobRecord refused;
  EXPECT_EQ(service_->CreateJob(u"one too many", BG_JOB_TYPE_DOWNLOAD, &refused),
            BG_E_TOO_MANY_JOBS_PER_USER);
  EXPECT_EQ(refused.id, GUID_NULL);
  EXPECT_NE(ResultText(BG_E_TOO_MANY_JOBS_PER_USER).find(u"maximum number of jobs"),
            std::u16string::npos);
  EXPECT_EQ(Listed().size(), 3u);
  // Ended jobs do not count.
  ASSERT_EQ(service_->Cancel(jobs[0].id), S_OK);
  ASSERT_EQ(service_->Complete(jobs[1].id), S_OK);
  JobRecord more;
  EXPECT_EQ(service_->CreateJob(u"room again", BG_JOB_TYPE_DOWNLOAD, &more), S_OK);
  EXPECT_EQ(service_->CreateJob(u"room again", BG_JOB_TYPE_DOWNLOAD, &more), S_OK);
  EXPECT_EQ(service_->CreateJob(u"full again", BG_JOB_TYPE_DOWNLOAD, &more),
            BG_E_TOO_MANY_JOBS_PER_USER);
}

// Only something other than this service can fill a store past the limit; its listing then
// costs what a full queue costs, the oldest jobs first.
TEST_F(ServiceLimitsTest, AStoreFilledPastTheLimitIsListedUpToItOldestFirst) {
  std::vector<GUID> oldest_first;
  ASSERT_EQ(service_->store().Write([&](JobStore* store) -> HRESULT {
    for (std::uint32_t i = 0; i < 5; ++i) {
      JobRecord job;
      job.id.Data1 = 5 - i;  // stored in another order than they were made
      job.creation_time = 1000 + i;
      if (HRESULT hr = store->InsertJob(job); FAILED(hr)) return hr;
      oldest_first.push_back(job.id);
    }
    return S_OK;
  }),
            S_OK);
  oldest_first.resize(3);
  EXPECT_EQ(Listed(), oldest_first);
}

TEST_F(ServiceLimitsTest, FilesPastTheLimitAreRefusedAllOrNone) {
  JobRecord record;
  ASSERT_EQ(service_->CreateJob(u"job", BG_JOB_TYPE_DOWNLOAD, &record), S_OK);
  Owned<IBackgroundCopyJob> job;
  ASSERT_EQ(JobObjectFor(service_, record, job.Out()), S_OK);
  const std::u16string url = u"file:///etc/hostname";
  std::u16string first = Wide(directory_.Join("first"));
  std::u16string second = Wide(directory_.Join("second"));
  std::u16string third = Wide(directory_.Join("third"));
  ASSERT_EQ(job->AddFile(url.c_str(), first.c_str()), S_OK);
  // A set that would pass the limit adds none of its files.
  BG_FILE_INFO set[] = {{const_cast<LPWSTR>(url.c_str()), const_cast<LPWSTR>(second.c_str())},
                        {const_cast<LPWSTR>(url.c_str()), const_cast<LPWSTR>(third.c_str())}};
  EXPECT_EQ(job->AddFileSet(2, set), BG_E_TOO_MANY_FILES_IN_JOB);
  EXPECT_EQ(FileCount(job), 1u);
  EXPECT_EQ(job->AddFile(url.c_str(), second.c_str()), S_OK);
  EXPECT_EQ(job->AddFile(url.c_str(), third.c_str()), BG_E_TOO_MANY_FILES_IN_JOB);
  EXPECT_EQ(FileCount(job), 2u);
  EXPECT_NE(ResultText(BG_E_TOO_MANY_FILES_IN_JOB).find(u"maximum number of files"),
            std::u16string::npos);
}

// A process may end (main returns, its static objects go) at any moment of its service
// thread's work: here while that thread tells, job after job, that the jobs are transferred.
// Each run ends the process at another point of its telling, and every one must end cleanly.
TEST(ServiceLifetime, AProcessEndsCleanlyWhileItsServiceThreadTellsEvents) {
  ServiceTestEnvironment environment;
  const std::string source = environment.files().Join("source");
  ASSERT_TRUE(ReplaceFile(source, "small"));
  for (int run = 0; run < 10; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    TemporaryDirectory copies;
    std::unique_ptr<ClientProcess> client =
        ClientProcess::Start({"exit-while-telling", "100", FileUrl(source), copies.path()});
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->ExitStatus(), 0);
  }
}

}  // namespace
