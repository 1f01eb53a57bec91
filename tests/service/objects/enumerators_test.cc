// The job enumerator over a service of the test's own: what it hands out when the store
// changes between the listing and the handing out.
#include "service/objects/enumerators.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/com/task_memory.h"
#include "service/jobs/transfer_service.h"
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
  std::vector<GUID> ids;
  ASSERT_EQ(service_->ListJobs(&ids), S_OK);
  Owned<IEnumBackgroundCopyJobs> jobs;
  ASSERT_EQ(MakeJobEnumerator(service_, ids, jobs.Out()), S_OK);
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
  std::vector<GUID> made;
  for (int i = 0; i < 150; ++i) made.push_back(CreateJob());
  std::vector<GUID> ids;
  ASSERT_EQ(service_->ListJobs(&ids), S_OK);
  ASSERT_EQ(ids.size(), made.size());
  Owned<IEnumBackgroundCopyJobs> jobs;
  ASSERT_EQ(MakeJobEnumerator(service_, ids, jobs.Out()), S_OK);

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

}  // namespace
