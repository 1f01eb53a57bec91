// The listing's gathering against the service itself, for a job made as the program's
// download path makes it: every call the job and file snapshots make answers as the service
// promises, the snapshots keep those answers, and every block the service hands out is freed.
#include <pwd.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "bits/file_snapshot.h"
#include "bits/handles.h"
#include "bits/interface_handle.h"
#include "bits/job_snapshot.h"
#include "platform/bits.h"
#include "platform/com/task_memory.h"
#include "platform/com/task_memory_test_helper.h"
#include "tests/service/servers/test_files.h"
#include "tests/service/service_test_support.h"

namespace {

using ::testing::IsEmpty;

std::u16string UserName() {
  passwd* entry = getpwuid(geteuid());
  return entry != nullptr ? Wide(entry->pw_name) : Wide(std::to_string(geteuid()));
}

// A queue of the test's own, reached as the program reaches it.
class ListingGatheringTest : public ::testing::Test {
 protected:
  // What the download path does before its first poll, as a run stopped there leaves it:
  // the sample job with one file, at foreground priority, with its notify flags.
  GUID MakeSampleJob(BITS::CJob& job, const std::u16string& remote_name) {
    GUID id = {};
    EXPECT_EQ(manager->CreateJob(u"BITS Sample Job", BG_JOB_TYPE_DOWNLOAD, &id, job.Receive()),
              S_OK);
    EXPECT_EQ(job->AddFile(remote_name.c_str(), local_name.c_str()), S_OK);
    EXPECT_EQ(job->SetPriority(BG_JOB_PRIORITY_FOREGROUND), S_OK);
    EXPECT_EQ(job->SetNotifyFlags(0x1B), S_OK);
    return id;
  }

  // The job list as the run fills it.
  void ListJobs() {
    BITS::CHandle<IEnumBackgroundCopyJobs> enumerator;
    ASSERT_EQ(manager->EnumJobs(0, enumerator.Receive()), S_OK);
    ASSERT_EQ(jobs.FillFrom(enumerator.get()), S_OK);
  }

  // Declared first, so that the job list is released before the apartment ends.
  ServiceTestEnvironment environment;
  BITS::CBorrowed<BITS::CManager> manager{environment.manager()};
  std::u16string url = u"http://127.0.0.1:9/never-fetched.bin";
  std::u16string local_name = Wide(environment.files().Join("file.bin"));
  BITS::CJobList jobs;
};

TEST_F(ListingGatheringTest, SampleJobAnswersEveryCallAsPromised) {
  BITS::CJob sample;
  GUID id = MakeSampleJob(sample, url);
  ListJobs();
  ASSERT_EQ(jobs.size(), 1u);
  std::u16string success_text;
  ASSERT_EQ(manager.GetErrorDescription(S_OK, success_text), S_OK);

  std::size_t blocks_before = CoTaskMemLiveBlocks();
  {
    BITS::CJobSnapshot snapshot(jobs[0], manager);
    snapshot.GatherThroughDescription();
    snapshot.GatherDisplayName();
    snapshot.GatherRest();

    EXPECT_TRUE(snapshot.m_job2);
    EXPECT_TRUE(snapshot.m_job3);
    EXPECT_TRUE(snapshot.m_job4);
    EXPECT_TRUE(snapshot.m_job5);
    EXPECT_TRUE(snapshot.m_httpOptions);
    EXPECT_TRUE(snapshot.m_tokenOptions);
    EXPECT_EQ(snapshot.m_notifyProgram, u"");
    EXPECT_EQ(snapshot.m_notifyParameters, u"");
    // The Job5 request succeeded, so this is the text for success.
    EXPECT_NE(success_text, u"");
    EXPECT_EQ(snapshot.m_errorDescription, success_text);
    EXPECT_EQ(snapshot.m_certStoreName, u"");
    EXPECT_THAT(snapshot.m_certHash, IsEmpty());
    EXPECT_EQ(snapshot.m_certSubjectName, u"");
    EXPECT_EQ(snapshot.m_customHeaders, u"");
    EXPECT_EQ(snapshot.m_helperTokenSid, u"");
    EXPECT_EQ(snapshot.m_description, u"");
    EXPECT_EQ(snapshot.m_displayName, u"BITS Sample Job");
    EXPECT_TRUE(snapshot.m_id == id);
    EXPECT_EQ(snapshot.m_owner, UserName());
    EXPECT_EQ(snapshot.m_proxyUsage, BG_JOB_PROXY_USAGE_PRECONFIG);
    EXPECT_EQ(snapshot.m_proxyList, u"");
    EXPECT_EQ(snapshot.m_proxyBypassList, u"");
    ASSERT_EQ(snapshot.m_files.size(), 1u);
    ASSERT_TRUE(snapshot.m_files[0]);

    BITS::CFileSnapshot file(snapshot.m_files[0]);
    file.Gather();
    EXPECT_TRUE(file.m_file2);
    EXPECT_TRUE(file.m_file3);
    EXPECT_TRUE(file.m_file4);
    EXPECT_TRUE(file.m_file5);
    EXPECT_TRUE(file.m_file6);
    // The whole file is to be transferred, and nothing of it has been yet.
    ASSERT_EQ(file.m_fileRanges.size(), 1u);
    EXPECT_EQ(file.m_fileRanges[0].InitialOffset, 0u);
    EXPECT_EQ(file.m_fileRanges[0].Length, BG_LENGTH_TO_EOF);
    EXPECT_THAT(file.m_filledRanges, IsEmpty());
    EXPECT_EQ(file.m_remoteName, url);
    EXPECT_EQ(file.m_localName, local_name);
  }
  EXPECT_EQ(CoTaskMemLiveBlocks(), blocks_before);
}

// The answers the snapshots cannot show: results and null pointers.
TEST_F(ListingGatheringTest, AbsentPropertiesAreGivenAsTheServicePromises) {
  BITS::CJob sample;
  MakeSampleJob(sample, url);
  ListJobs();
  ASSERT_EQ(jobs.size(), 1u);
  std::size_t blocks_before = CoTaskMemLiveBlocks();

  BITS::CHandle<IBackgroundCopyJobHttpOptions> http_options;
  ASSERT_EQ(
      jobs[0]->QueryInterface(IID_IBackgroundCopyJobHttpOptions, http_options.ReceiveUntyped()),
      S_OK);
  BG_CERT_STORE_LOCATION location = BG_CERT_STORE_LOCATION_LOCAL_MACHINE;
  LPWSTR store_name = nullptr;
  BYTE* hash = nullptr;
  LPWSTR subject_name = nullptr;
  // No certificate: S_FALSE, and nothing handed out that the caller would have to free.
  EXPECT_EQ(http_options->GetClientCertificate(&location, &store_name, &hash, &subject_name),
            S_FALSE);
  EXPECT_EQ(store_name, nullptr);
  EXPECT_EQ(hash, nullptr);
  EXPECT_EQ(subject_name, nullptr);
  LPWSTR headers = nullptr;
  EXPECT_TRUE(SUCCEEDED(http_options->GetCustomHeaders(&headers)));
  EXPECT_EQ(headers, nullptr);

  BITS::CHandle<IBackgroundCopyJob2> job2;
  ASSERT_EQ(jobs[0]->QueryInterface(IID_IBackgroundCopyJob2, job2.ReceiveUntyped()), S_OK);
  LPWSTR program = nullptr;
  LPWSTR parameters = nullptr;
  // Never set: two empty texts.
  ASSERT_EQ(job2->GetNotifyCmdLine(&program, &parameters), S_OK);
  ASSERT_NE(program, nullptr);
  ASSERT_NE(parameters, nullptr);
  EXPECT_EQ(std::u16string(program), u"");
  EXPECT_EQ(std::u16string(parameters), u"");
  CoTaskMemFree(program);
  CoTaskMemFree(parameters);

  BITS::CHandle<IBitsTokenOptions> token_options;
  ASSERT_EQ(jobs[0]->QueryInterface(IID_IBitsTokenOptions, token_options.ReceiveUntyped()), S_OK);
  LPWSTR sid = nullptr;
  EXPECT_TRUE(SUCCEEDED(token_options->GetHelperTokenSid(&sid)));
  EXPECT_TRUE(sid == nullptr || sid[0] == u'\0');
  CoTaskMemFree(sid);

  EXPECT_EQ(CoTaskMemLiveBlocks(), blocks_before);
}

// A job that has moved its data: the filled range is what is on disk.
TEST_F(ListingGatheringTest, TransferredFileShowsItsFilledRange) {
  const std::string source = environment.files().Join("source.bin");
  ASSERT_TRUE(ReplaceFile(source, RandomContent(100000, 7)));
  BITS::CJob sample;
  MakeSampleJob(sample, Wide(FileUrl(source)));
  ASSERT_EQ(sample->Resume(), S_OK);
  ASSERT_TRUE(WaitFor([&] { return StateOf(sample.get()) == BG_JOB_STATE_TRANSFERRED; }));
  ListJobs();
  ASSERT_EQ(jobs.size(), 1u);

  std::size_t blocks_before = CoTaskMemLiveBlocks();
  {
    BITS::CJobSnapshot snapshot(jobs[0], manager);
    snapshot.GatherThroughDescription();
    snapshot.GatherDisplayName();
    snapshot.GatherRest();
    ASSERT_EQ(snapshot.m_files.size(), 1u);
    BITS::CFileSnapshot file(snapshot.m_files[0]);
    file.Gather();
    ASSERT_EQ(file.m_filledRanges.size(), 1u);
    EXPECT_EQ(file.m_filledRanges[0].InitialOffset, 0u);
    EXPECT_EQ(file.m_filledRanges[0].Length, 100000u);
    EXPECT_EQ(file.m_remoteName, Wide(FileUrl(source)));
    EXPECT_EQ(file.m_localName, local_name);
  }
  EXPECT_EQ(CoTaskMemLiveBlocks(), blocks_before);
}

}  // namespace
