// The logins that clients hand the service process: kept only for a job that exists and has
// not ended, only for a file's own URL or a proxy variable, within a bound, and forgotten
// once the job ends, whichever process ended it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "service/jobs/transfer_service.h"
#include "service/store/sqlite_job_store.h"
#include "service/store/transfer_environment.h"
#include "service/text/wide_text.h"
#include "service/user_service.h"
#include "tests/service/servers/test_files.h"

namespace {

constexpr char kStoredUrl[] = "http://example.test/files/a.bin?x=1";
constexpr char kLoginUrl[] = "http://user:pw-S3cret@example.test/files/a.bin?x=1";
constexpr char kProxy[] = "http://user:pw-S3cret@proxy.test:3128";

class HandedLoginsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::unique_ptr<JobStore> store;
    ASSERT_EQ(OpenSqliteJobStore(directory_.Join("jobs.sqlite"), &store), S_OK);
    ServiceLimits limits;
    limits.credential_bytes = 3 * sizeof kLoginUrl;
    service_ = StartService(std::move(store), limits);
  }
  void TearDown() override {
    for (const GUID& id : jobs_) ForgetTransferEnvironment(id);
    service_->Shutdown();
  }

  // A job of `files` files, each from kStoredUrl.
  GUID JobWithFiles(int files = 1) {
    JobRecord job;
    EXPECT_EQ(service_->CreateJob(u"job", BG_JOB_TYPE_DOWNLOAD, &job), S_OK);
    std::vector<NewFile> added(files);
    for (int i = 0; i < files; ++i) {
      EXPECT_EQ(CheckRemoteName(Utf8ToUtf16(kStoredUrl), &added[i].remote), S_OK);
      added[i].local_name = directory_.Join("out" + std::to_string(i));
    }
    EXPECT_EQ(service_->AddFiles(job.id, added), S_OK);
    jobs_.push_back(job.id);
    return job.id;
  }

  std::string TransferUrl(const GUID& id, std::int64_t index) {
    FileRecord file;
    EXPECT_EQ(service_->LoadFile(id, index, &file), S_OK);
    return service_->credentials().TransferUrl(id, file);
  }

  // Ends job `id` as another process would: in the store only.
  void EndElsewhere(const GUID& id) {
    ASSERT_EQ(service_->store().Write([&](JobStore* store) {
      JobRecord job;
      if (HRESULT hr = store->LoadJob(id, &job); FAILED(hr)) return hr;
      job.state = BG_JOB_STATE_CANCELLED;
      return store->UpdateJob(job);
    }),
              S_OK);
  }

  static bool Has(const std::vector<GUID>& ids, const GUID& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  }

  TemporaryDirectory directory_;
  std::shared_ptr<TransferService> service_;
  std::vector<GUID> jobs_;
};

TEST_F(HandedLoginsTest, OnlyTheFilesOwnUrlWithALoginIsKept) {
  const GUID id = JobWithFiles();
  const GUID unknown = {0x1234, 0x5, 0x4006, {0x80, 1, 2, 3, 4, 5, 6, 7}};
  struct Case {
    const char* what;
    GUID job;
    std::int64_t index;
    std::string url;
    HRESULT expected;
  };
  for (const Case& test : {
           Case{"another path", id, 0, "http://user:pw-S3cret@example.test/files/b.bin?x=1",
                E_INVALIDARG},
           Case{"another host", id, 0, "http://user:pw-S3cret@other.test/files/a.bin?x=1",
                E_INVALIDARG},
           Case{"another scheme", id, 0, "https://user:pw-S3cret@example.test/files/a.bin?x=1",
                E_INVALIDARG},
           Case{"another query", id, 0, "http://user:pw-S3cret@example.test/files/a.bin?x=2",
                E_INVALIDARG},
           Case{"no URL at all", id, 0, "pw-S3cret", E_INVALIDARG},
           Case{"no login", id, 0, kStoredUrl, E_INVALIDARG},
           Case{"no such file", id, 1, kLoginUrl, BG_E_NOT_FOUND},
           Case{"no such job", unknown, 0, kLoginUrl, BG_E_NOT_FOUND},
       }) {
    SCOPED_TRACE(test.what);
    std::string why;
    EXPECT_EQ(service_->AcceptCredentials(test.job, test.index, test.url, &why), test.expected);
    EXPECT_FALSE(why.empty());
    EXPECT_EQ(why.find("pw-S3cret"), std::string::npos) << why;
    EXPECT_EQ(TransferUrl(id, 0), kStoredUrl);
  }
  EXPECT_TRUE(service_->credentials().Jobs().empty());

  std::string why;
  ASSERT_EQ(service_->AcceptCredentials(id, 0, kLoginUrl, &why), S_OK) << why;
  EXPECT_EQ(TransferUrl(id, 0), kLoginUrl);
  // Another process points the file elsewhere: the login was the old URL's.
  ASSERT_EQ(service_->store().Write([&](JobStore* store) {
    FileRecord file;
    if (HRESULT hr = store->LoadFile(id, 0, &file); FAILED(hr)) return hr;
    file.remote_name = u"http://example.test/files/other.bin";
    return store->UpdateFile(id, file);
  }),
            S_OK);
  EXPECT_EQ(TransferUrl(id, 0), "http://example.test/files/other.bin");
}

TEST_F(HandedLoginsTest, AProxyLoginIsKeptForItsJobAndUsedForItsOwnProxyOnly) {
  const GUID id = JobWithFiles();
  for (const auto& [variable, value] : std::vector<std::pair<std::string, std::string>>{
           {"no_proxy", kProxy},
           {"SSL_CERT_DIR", kProxy},
           {"HTTP_PROXY", kProxy},
           {"http_proxy", "http://proxy.test:3128"},
       }) {
    SCOPED_TRACE(variable + "=" + value);
    std::string why;
    EXPECT_EQ(service_->AcceptProxyLogin(id, variable, value, &why), E_INVALIDARG);
    EXPECT_EQ(why.find("pw-S3cret"), std::string::npos) << why;
  }
  EXPECT_FALSE(Has(JobsWithProxyLogins(), id));

  std::string why;
  ASSERT_EQ(service_->AcceptProxyLogin(id, "https_proxy", kProxy, &why), S_OK) << why;
  JobRecord job;
  ASSERT_EQ(service_->LoadJob(id, &job), S_OK);
  job.environment.variables["https_proxy"] = "http://proxy.test:3128/";
  EXPECT_EQ(TransferEnvironmentOf(job).Get("https_proxy"), kProxy);
  // Resumed since by a client with a proxy of its own, which gets no login meant for another.
  job.environment.variables["https_proxy"] = "http://elsewhere.test:3128/";
  EXPECT_EQ(TransferEnvironmentOf(job).Get("https_proxy"), "http://elsewhere.test:3128/");
}

TEST_F(HandedLoginsTest, AJobThatEndsElsewhereTakesItsLoginsWithIt) {
  const GUID ending = JobWithFiles();
  const GUID staying = JobWithFiles();
  std::string why;
  for (const GUID& id : {ending, staying}) {
    ASSERT_EQ(service_->AcceptCredentials(id, 0, kLoginUrl, &why), S_OK) << why;
  }
  ASSERT_EQ(service_->AcceptProxyLogin(ending, "http_proxy", kProxy, &why), S_OK) << why;

  EndElsewhere(ending);
  ASSERT_EQ(service_->ForgetEndedJobs(), S_OK);

  EXPECT_EQ(service_->credentials().Jobs(), std::vector<GUID>{staying});
  EXPECT_FALSE(Has(JobsWithProxyLogins(), ending));
  EXPECT_EQ(TransferUrl(staying, 0), kLoginUrl);
  // Nothing more is taken for it.
  EXPECT_EQ(service_->AcceptCredentials(ending, 0, kLoginUrl, &why), BG_E_INVALID_STATE);
  EXPECT_EQ(service_->AcceptProxyLogin(ending, "http_proxy", kProxy, &why), BG_E_INVALID_STATE);
  EXPECT_TRUE(Has(service_->credentials().Jobs(), staying));
}

TEST_F(HandedLoginsTest, TheLoginsKeptAreBoundedUntilAJobEnds) {
  const GUID first = JobWithFiles(2);
  const GUID second = JobWithFiles(2);
  std::string why;
  ASSERT_EQ(service_->AcceptCredentials(first, 0, kLoginUrl, &why), S_OK) << why;
  ASSERT_EQ(service_->AcceptCredentials(first, 1, kLoginUrl, &why), S_OK) << why;
  ASSERT_EQ(service_->AcceptCredentials(second, 0, kLoginUrl, &why), S_OK) << why;
  // The bound holds three of them, whatever they are.
  EXPECT_EQ(service_->AcceptCredentials(second, 1, kLoginUrl, &why), E_OUTOFMEMORY);
  EXPECT_NE(why.find("limit"), std::string::npos) << why;
  EXPECT_EQ(service_->AcceptProxyLogin(second, "http_proxy", kProxy, &why), E_OUTOFMEMORY);
  EXPECT_EQ(TransferUrl(second, 1), kStoredUrl);

  EndElsewhere(first);
  ASSERT_EQ(service_->ForgetEndedJobs(), S_OK);
  EXPECT_EQ(service_->AcceptCredentials(second, 1, kLoginUrl, &why), S_OK) << why;
  EXPECT_EQ(TransferUrl(second, 1), kLoginUrl);
}

}  // namespace
