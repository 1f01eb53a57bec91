// The HTTP engine's writes against a process killed while a body streams in: the file then
// holds received bytes only, each in its place, and a resume from them makes the whole file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "service/transfer/http/curl_transfer_engine.h"
#include "tests/service/transfer/http/curl_engine_test_support.h"

namespace {

// Hands the validator of the version it started to the process that forked it.
class ReportingObserver : public RecordingObserver {
 public:
  explicit ReportingObserver(int channel) : channel_(channel) {}
  void OnStarted(UINT64 offset, UINT64 total, const std::string& validator) override {
    RecordingObserver::OnStarted(offset, total, validator);
    const std::string line = validator + "\n";
    if (write(channel_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(2);
  }

 private:
  int channel_;
};

std::uint64_t FileSize(int fd) {
  struct stat status {};
  return fstat(fd, &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
}

std::uint64_t AllocatedBytes(int fd) {
  struct stat status {};
  return fstat(fd, &status) == 0 ? static_cast<std::uint64_t>(status.st_blocks) * 512 : 0;
}

using CurlTransferEngineKillTest = CurlEngineTest;

TEST_F(CurlTransferEngineKillTest, KilledMidStreamLeavesReceivedBytesThatResume) {
  // More than two steps of the write-behind, paced over about two seconds.
  const std::string content = Publish("big.bin", 32 * kMebibyte, 21);
  const TransferRequest request = Request(server_->HttpUrl("/files/big.bin?rate=16000000"));
  int channel[2];
  ASSERT_EQ(pipe(channel), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(channel[0]);
    std::unique_ptr<TransferEngine> engine = MakeCurlTransferEngine();
    ReportingObserver observer(channel[1]);
    engine->Start(request, &observer);
    RunEngineUntil(*engine, [&] { return observer.outcome.has_value(); });
    _exit(0);
  }
  close(channel[1]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (FileSize(target_fd_) < 20 * kMebibyte && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  std::string validator(256, '\0');
  const ssize_t got = read(channel[0], validator.data(), validator.size());
  close(channel[0]);
  ASSERT_GT(got, 1);
  validator.resize(static_cast<std::size_t>(got) - 1);

  const std::string left = TargetContent();
  ASSERT_TRUE(WIFSIGNALED(status)) << "the transfer ended before the kill";
  EXPECT_GE(left.size(), 20 * kMebibyte);
  EXPECT_TRUE(content.compare(0, left.size(), left) == 0) << "bytes that were not received";
  EXPECT_EQ(FileSize(target_fd_), left.size());

  TransferRequest resume = request;
  resume.url = Request(server_->HttpUrl("/files/big.bin")).url;
  resume.resume_offset = left.size();
  resume.validator = validator;
  const RecordingObserver resumed = Download(resume);
  ASSERT_TRUE(resumed.outcome);
  EXPECT_TRUE(SUCCEEDED(resumed.outcome->code)) << Describe(*resumed.outcome);
  ASSERT_EQ(resumed.started.size(), 1u);
  EXPECT_EQ(resumed.started[0].offset, left.size());
  EXPECT_TRUE(TargetContent() == content);
  // Blocks reserved ahead by the killed process are given back: none past the file's end.
  EXPECT_LE(AllocatedBytes(target_fd_), content.size() + kMebibyte);
}

}  // namespace
