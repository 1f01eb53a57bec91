/*
 * Drives the file engine through one resume whose saved bytes belong to another version of the
 * source, and checks that the target ends up holding the current source alone. The test starts the
 * engine on an open descriptor, then calls Run in short turns until OnFinished sets the observer's
 * flag or 30 seconds pass. The outcome and the file are examined only after that.
 */
#include "service/transfer/file_transfer_engine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "service/names/remote_url.h"
#include "tests/service/servers/test_files.h"

namespace {

class RecordingObserver final : public TransferObserver {
 public:
  void OnStarted(UINT64 offset, UINT64, const std::string&) override { start_offset = offset; }
  void OnProgress(UINT64) override {}
  void OnFinished(const TransferOutcome& finished, UINT64) override {
    outcome = finished;
    done = true;
  }

  UINT64 start_offset = 0;
  bool done = false;
  TransferOutcome outcome;
};

// A source that changed since the bytes on disk were written, and is now shorter than they
// are: the file starts over, and nothing of the earlier version may stay behind its end.
TEST(FileTransferEngine, ARestartLeavesNoBytesOfTheEarlierVersion) {
  TemporaryDirectory directory;
  const std::string source = directory.Join("source");
  const std::string temporary = directory.Join("temporary");
  const std::string earlier = RandomContent(4096, 1);
  const std::string now = RandomContent(100, 2);
  ASSERT_TRUE(ReplaceFile(source, now));
  ASSERT_TRUE(ReplaceFile(temporary, earlier));
  int fd = open(temporary.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);

  std::unique_ptr<TransferEngine> engine = MakeFileTransferEngine();
  RecordingObserver observer;
  TransferRequest request;
  ASSERT_EQ(ParseRemoteUrl("file://" + source, &request.url), S_OK);
  request.fd = fd;
  // Claims 4096 bytes already held of a source that has 100, so the offset also lies past the
  // source's end.
  request.resume_offset = earlier.size();
  request.validator = "a version that is gone";
  engine->Start(request, &observer);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!observer.done && std::chrono::steady_clock::now() < deadline) {
    engine->Run(std::chrono::milliseconds(10));
  }
  close(fd);

  ASSERT_TRUE(observer.done);
  EXPECT_TRUE(SUCCEEDED(observer.outcome.code)) << std::hex << observer.outcome.code;
  // A resume that was honoured would report 4096 here.
  EXPECT_EQ(observer.start_offset, 0u);
  const std::string written = ReadFile(temporary);
  // Overwriting alone would leave 4096 bytes, the last 3996 of them old.
  EXPECT_EQ(written.size(), now.size());
  EXPECT_TRUE(written == now);
}

}  // namespace
