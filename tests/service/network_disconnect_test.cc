// The service process and the network: in a network of the test's own, a job from a server
// beyond the machine's loopback waits without a route (Transient Error, the network's code,
// not counted, no retry at its deadline) and goes on by a range at once when a route comes
// back, while a job from a loopback server transfers throughout.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "platform/win32/sleep.h"
#include "tests/service/owned_interface.h"
#include "tests/service/servers/fault_server.h"
#include "tests/service/servers/private_network.h"
#include "tests/service/service_test_support.h"
#include "tests/service_reaper.h"

namespace {

constexpr std::size_t kContentBytes = 3 << 20;
// An address of the test's own network: a server there is reached through a route of the
// namespace, not through loopback.
constexpr char kServerAddress[] = "198.18.0.1";

UINT64 BytesTransferred(IBackgroundCopyJob* job) {
  BG_JOB_PROGRESS progress{};
  EXPECT_EQ(job->GetProgress(&progress), S_OK);
  return progress.BytesTransferred;
}

ULONG ErrorCount(IBackgroundCopyJob* job) {
  ULONG count = 0;
  EXPECT_EQ(job->GetErrorCount(&count), S_OK);
  return count;
}

// The job's last error as its code and context; S_OK when it has none.
HRESULT ErrorCode(IBackgroundCopyJob* job, BG_ERROR_CONTEXT* context) {
  Owned<IBackgroundCopyError> error;
  if (FAILED(job->GetError(error.Out()))) return S_OK;
  HRESULT code = S_OK;
  EXPECT_EQ(error->GetError(context, &code), S_OK);
  return code;
}

class NetworkDisconnect : public ::testing::Test {
 protected:
  NetworkDisconnect() { setenv("QUILLORY_SERVICE_PROGRAM", QUILLORY_SERVICE_PROGRAM_PATH, 1); }
  ~NetworkDisconnect() override { unsetenv("QUILLORY_SERVICE_PROGRAM"); }

  void SetUp() override {
    if (!network_.available()) GTEST_SKIP() << network_.why();
    ASSERT_TRUE(network_.Ip("link add qnet0 type veth peer name qnet1"));
    ASSERT_TRUE(network_.Ip("address add " + std::string(kServerAddress) + "/24 dev qnet0"));
    ASSERT_TRUE(network_.Ip("link set qnet1 up"));
    ASSERT_TRUE(network_.Ip("link set qnet0 up"));
    environment_ = std::make_unique<ServiceTestEnvironment>();
    ASSERT_NE(environment_->manager(), nullptr);
    content_ = RandomContent(kContentBytes, 33);
    ASSERT_TRUE(ReplaceFile(environment_->files().Join("source"), content_));
    remote_ = FaultServer::Start(environment_->files().path(), {}, {}, {}, kServerAddress);
    ASSERT_NE(remote_, nullptr);
    loopback_ = FaultServer::Start(environment_->files().path());
    ASSERT_NE(loopback_, nullptr);
  }

  // Before the servers, the store and the network go: nothing the test started outlives it.
  void TearDown() override { EndServiceChildren(); }

  // Everything below is made inside the test's network, so it is declared first.
  PrivateNetwork network_;
  std::unique_ptr<ServiceTestEnvironment> environment_;
  std::string content_;
  std::unique_ptr<FaultServer> remote_;
  std::unique_ptr<FaultServer> loopback_;
};

TEST_F(NetworkDisconnect, AJobWaitsForARouteAndGoesOnByARangeAsSoonAsOneIsBack) {
  const std::string remote_file = environment_->files().Join("remote");
  const std::string loopback_file = environment_->files().Join("loopback");
  // About six seconds of body from beyond loopback, twelve from loopback; both foreground,
  // so that they transfer side by side.
  Owned<IBackgroundCopyJob> remote(
      environment_->CreateJobWithFile(remote_->HttpUrl("/files/source?rate=524288"), remote_file));
  Owned<IBackgroundCopyJob> loopback(environment_->CreateJobWithFile(
      loopback_->HttpUrl("/files/source?rate=262144"), loopback_file));
  ASSERT_NE(remote, nullptr);
  ASSERT_NE(loopback, nullptr);
  for (IBackgroundCopyJob* job : {remote.get(), loopback.get()}) {
    ASSERT_EQ(job->SetPriority(BG_JOB_PRIORITY_FOREGROUND), S_OK);
    ASSERT_EQ(job->SetMinimumRetryDelay(5), S_OK);
    ASSERT_EQ(job->Resume(), S_OK);
  }
  ASSERT_TRUE(WaitFor([&] { return BytesTransferred(remote) > 0; }));
  const ULONG errors = ErrorCount(remote);

  // No route out: the job waits, its bytes kept, its errors not counted.
  ASSERT_TRUE(network_.Ip("route del 198.18.0.0/24 dev qnet0"));
  ASSERT_TRUE(WaitFor([&] { return StateOf(remote) == BG_JOB_STATE_TRANSIENT_ERROR; }));
  BG_ERROR_CONTEXT context = BG_ERROR_CONTEXT_NONE;
  EXPECT_EQ(ErrorCode(remote, &context), BG_E_NETWORK_DISCONNECTED);
  EXPECT_EQ(context, BG_ERROR_CONTEXT_GENERAL_TRANSPORT);
  EXPECT_EQ(ErrorCount(remote), errors);
  const UINT64 kept = BytesTransferred(remote);
  EXPECT_GT(kept, 0u);
  const UINT64 loopback_before = BytesTransferred(loopback);
  // Past its retry delay: no retry while no route leaves the machine.
  Sleep(7000);
  EXPECT_EQ(StateOf(remote), BG_JOB_STATE_TRANSIENT_ERROR);
  EXPECT_EQ(remote_->Record("/files/source").requests, 1);
  EXPECT_GT(BytesTransferred(loopback), loopback_before);
  EXPECT_NE(StateOf(loopback), BG_JOB_STATE_TRANSIENT_ERROR);

  // The route back: the job goes on from its bytes.
  ASSERT_TRUE(network_.Ip("route add 198.18.0.0/24 dev qnet0"));
  ASSERT_TRUE(WaitFor([&] { return remote_->Record("/files/source").requests == 2; }));
  EXPECT_EQ(remote_->Record("/files/source").Header("Range").rfind("bytes=", 0), 0u);

  // Again with a retry delay far beyond the test: it is the route that retries the job.
  ASSERT_EQ(remote->SetMinimumRetryDelay(600), S_OK);
  ASSERT_TRUE(WaitFor([&] { return StateOf(remote) == BG_JOB_STATE_TRANSFERRING; }));
  ASSERT_TRUE(network_.Ip("route del 198.18.0.0/24 dev qnet0"));
  ASSERT_TRUE(WaitFor([&] { return StateOf(remote) == BG_JOB_STATE_TRANSIENT_ERROR; }));
  Sleep(500);
  ASSERT_TRUE(network_.Ip("route add 198.18.0.0/24 dev qnet0"));
  ASSERT_TRUE(WaitFor([&] { return remote_->Record("/files/source").requests == 3; }));

  ASSERT_TRUE(WaitFor([&] { return StateOf(remote) == BG_JOB_STATE_TRANSFERRED; }));
  EXPECT_EQ(ErrorCount(remote), errors);
  ASSERT_TRUE(WaitFor([&] { return StateOf(loopback) == BG_JOB_STATE_TRANSFERRED; }));
  EXPECT_EQ(ErrorCount(loopback), 0u);
  ASSERT_EQ(remote->Complete(), S_OK);
  ASSERT_EQ(loopback->Complete(), S_OK);
  EXPECT_TRUE(ReadFile(remote_file) == content_);
  EXPECT_TRUE(ReadFile(loopback_file) == content_);
}

}  // namespace
