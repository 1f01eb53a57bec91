/*
 * Carries an HTTP download from a URL to a recorded outcome for the engine's tests. Publish puts
 * content where the fault server reads it, Request ties a URL to the fixture's target descriptor,
 * and Download runs the engine until the observer holds an outcome. Requests share that one
 * target, so bytes left by one download are what a later one can resume from.
 */
#include "tests/service/transfer/http/curl_engine_test_support.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include "service/names/remote_url.h"
#include "service/transfer/http/curl_transfer_engine.h"

void RecordingObserver::OnStarted(UINT64 offset, UINT64 total, const std::string& validator) {
  started.push_back({offset, total, validator});
}

void RecordingObserver::OnProgress(UINT64 bytes) {
  last_progress = bytes;
  ++progress_calls;
}

void RecordingObserver::OnFinished(const TransferOutcome& result, UINT64 bytes) {
  outcome = result;
  filled = bytes;
  ++finished_calls;
}

bool RunEngineUntil(TransferEngine& engine, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The condition is tested before the clock, so one that already holds returns true without a
  // turn of the engine.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    engine.Run(std::chrono::milliseconds(100));
  }
  return true;
}

void ClearProxyEnvironment() {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                           "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    unsetenv(name);
  }
}

void ClearCertificateEnvironment() {
  for (const char* name : {"CURL_CA_BUNDLE", "SSL_CERT_DIR", "SSL_CERT_FILE"}) unsetenv(name);
}

std::string Describe(const TransferOutcome& outcome) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(outcome.code));
  // The cast prints a failure's bit pattern: E_FAIL comes out as 0x80004005, ten characters that
  // fit the buffer with their terminator.
  return std::string(code) + " context " + std::to_string(outcome.context) +
         (outcome.transient ? " transient" : " fatal") + " protocol '" + outcome.protocol +
         "': " + outcome.detail;
}

void CurlEngineTest::SetUp() {
  ClearProxyEnvironment();
  ClearCertificateEnvironment();
  target_path_ = work_.Join("target.part");
  target_fd_ = open(target_path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(target_fd_, 0);
  server_ = FaultServer::Start(root_.path());
  ASSERT_NE(server_, nullptr) << "the fault server did not start";
  engine_ = MakeCurlTransferEngine();
}

void CurlEngineTest::TearDown() {
  // The engine goes while the descriptor its requests carry is still open.
  engine_.reset();
  if (target_fd_ >= 0) close(target_fd_);
}

std::string CurlEngineTest::Publish(const std::string& name, size_t size, unsigned seed) {
  std::string content = RandomContent(size, seed);
  // A fatal assertion needs a void function, so a failure here is recorded and the content still
  // returned.
  EXPECT_TRUE(ReplaceFile(root_.Join(name), content));
  return content;
}

TransferRequest CurlEngineTest::Request(const std::string& url) const {
  TransferRequest request;
  // A URL the service would refuse leaves the request's URL empty, which no engine carries.
  ParseRemoteUrl(url, &request.url);
  request.local_name = target_path_;
  request.fd = target_fd_;
  return request;
}

RecordingObserver CurlEngineTest::Download(const TransferRequest& request) {
  RecordingObserver observer;
  const TransferEngine::TransferId id = engine_->Start(request, &observer);
  if (!RunEngineUntil(*engine_, [&] { return observer.outcome.has_value(); })) {
    ADD_FAILURE() << "the transfer did not finish";
    // The engine was given the address of a local observer, so an unfinished transfer is stopped
    // before this function returns.
    engine_->Stop(id);
  }
  EXPECT_FALSE(engine_->Busy());
  return observer;
}
