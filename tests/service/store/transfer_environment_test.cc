#include "service/store/transfer_environment.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

namespace {

class TransferEnvironmentTest : public ::testing::Test {
 protected:
  void SetUp() override { Clear(); }
  void TearDown() override { Clear(); }

  static void Clear() {
    for (std::string_view name : kTransferVariables) unsetenv(std::string(name).c_str());
    unsetenv("HTTP_PROXY");
  }

  const GUID job_ = {0x5, 0x6, 0x4007, {0x88, 1, 2, 3, 4, 5, 6, 7}};
};

TEST_F(TransferEnvironmentTest, TakesTheVariablesATransferReadsAndAProgramRunsWithAndNoOthers) {
  setenv("http_proxy", "proxy.test:3128", 1);
  setenv("HTTP_PROXY", "never.test:1", 1);
  setenv("no_proxy", "localhost,.internal", 1);
  setenv("all_proxy", "", 1);
  setenv("SSL_CERT_DIR", "/etc/ssl/mine", 1);
  setenv("QUILLORY_TEST_UNCARRIED", "x", 1);
  // A job without a notify program carries the transfer's variables alone.
  for (const auto& [name, value] : CaptureTransferEnvironment(job_, false).variables) {
    EXPECT_TRUE(IsTransferVariable(name)) << name;
  }
  const ClientEnvironment captured = CaptureTransferEnvironment(job_, true);
  std::map<std::string, std::string, std::less<>> transfer, program;
  for (const auto& [name, value] : captured.variables) {
    (IsTransferVariable(name) ? transfer : program).emplace(name, value);
  }
  EXPECT_EQ(transfer, (std::map<std::string, std::string, std::less<>>{
                          {"SSL_CERT_DIR", "/etc/ssl/mine"},
                          {"http_proxy", "proxy.test:3128"},
                          {"no_proxy", "localhost,.internal"},
                      }));
  // The test's own environment holds the others.
  std::map<std::string, std::string, std::less<>> expected;
  for (std::string_view name : kProgramVariables) {
    const char* value = getenv(std::string(name).c_str());
    if (value != nullptr && *value != '\0') expected.emplace(name, value);
  }
  EXPECT_EQ(program, expected);
  unsetenv("QUILLORY_TEST_UNCARRIED");
}

// A proxy's login stays in the memory of the process that captured it: the store's form goes
// without it, and only there do the transfers of the job get it back.
TEST_F(TransferEnvironmentTest, AProxyLoginIsKeptInMemoryOnly) {
  struct Case {
    const char* given;
    const char* stored;
  };
  for (const Case& test : {
           Case{"http://user:pr0xy-secret@proxy.test:3128", "http://proxy.test:3128/"},
           Case{"user:pr0xy-secret@proxy.test:3128", "http://proxy.test:3128/"},
           Case{"socks5h://user@proxy.test", "socks5h://proxy.test/"},
           Case{"http://proxy.test:3128", "http://proxy.test:3128"},
           Case{"http://us er:pr0xy-secret@proxy.test:3128 x", "proxy.test:3128 x"},
       }) {
    SCOPED_TRACE(test.given);
    setenv("https_proxy", test.given, 1);
    JobRecord job;
    job.id = job_;
    job.environment = CaptureTransferEnvironment(job_, false);
    EXPECT_EQ(job.environment.Get("https_proxy"), test.stored);
    EXPECT_EQ(TransferEnvironmentOf(job).Get("https_proxy"), test.given);
  }

  setenv("https_proxy", "http://user:pr0xy-secret@proxy.test:3128", 1);
  JobRecord job;
  job.id = job_;
  job.environment = CaptureTransferEnvironment(job_, false);
  // Resumed since by another client, with settings of its own: those hold.
  JobRecord resumed_elsewhere = job;
  resumed_elsewhere.environment.variables["https_proxy"] = "other.test:1";
  EXPECT_EQ(TransferEnvironmentOf(resumed_elsewhere).Get("https_proxy"), "other.test:1");
  // Another process, or this one once the job has ended, has the store's form only.
  ForgetTransferEnvironment(job_);
  EXPECT_EQ(TransferEnvironmentOf(job).Get("https_proxy"), "http://proxy.test:3128/");
}

}  // namespace
