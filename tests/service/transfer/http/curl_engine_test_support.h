// What the HTTP engine's tests share: an observer that records every callback, a loop that
// drives the engine to the end of a transfer, and a fixture with a fault server, a download
// target and an engine.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "service/transfer/transfer_engine.h"
#include "tests/service/servers/fault_server.h"
#include "tests/service/servers/test_files.h"

struct StartedEvent {
  UINT64 offset = 0;
  UINT64 total = 0;
  std::string validator;
};

class RecordingObserver : public TransferObserver {
 public:
  void OnStarted(UINT64 offset, UINT64 total, const std::string& validator) override;
  void OnProgress(UINT64 filled) override;
  void OnFinished(const TransferOutcome& outcome, UINT64 filled) override;

  std::vector<StartedEvent> started;
  UINT64 last_progress = 0;
  int progress_calls = 0;
  std::optional<TransferOutcome> outcome;
  UINT64 filled = 0;
  int finished_calls = 0;
};

// Runs `engine` until `done` holds, for at most a minute. False on the deadline.
bool RunEngineUntil(TransferEngine& engine, const std::function<bool()>& done);

// Clears the proxy variables of the environment, so that loopback requests go straight to
// the servers whatever the machine's settings are.
void ClearProxyEnvironment();

// Clears the variables that name the certificate authorities to trust, so that https
// requests trust the system's store unless a test says otherwise.
void ClearCertificateEnvironment();

// A one-line account of an outcome for assertion messages.
std::string Describe(const TransferOutcome& outcome);

class CurlEngineTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Writes `size` bytes (made from `seed`) to the server root as `name`; returns them.
  std::string Publish(const std::string& name, size_t size, unsigned seed);

  // A request for `url`, parsed as the scheduler parses it, into the download target.
  TransferRequest Request(const std::string& url) const;

  // Starts `request` and runs the engine until it finishes; a fresh observer each time.
  RecordingObserver Download(const TransferRequest& request);

  std::string TargetContent() const { return ReadFile(target_path_); }

  TemporaryDirectory root_;  // what the servers serve
  TemporaryDirectory work_;  // the download target
  std::string target_path_;
  int target_fd_ = -1;
  std::unique_ptr<FaultServer> server_;
  std::unique_ptr<TransferEngine> engine_;
};

inline constexpr size_t kMebibyte = 1024 * 1024;
