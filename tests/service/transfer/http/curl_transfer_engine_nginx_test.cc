// The HTTP engine against a production server: nginx from the system's packages.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

#include "service/transfer/http/curl_transfer_engine.h"
#include "tests/service/servers/nginx_server.h"
#include "tests/service/transfer/http/curl_engine_test_support.h"

namespace {

// The suffix makes the product 64 bits wide, as 5 * kGibibyte is more than 32 bits hold.
constexpr UINT64 kGibibyte = 1024ull * 1024 * 1024;

// Adds nginx over the same root directory that Publish writes to, beside the fault server that the
// base fixture starts.
class CurlTransferEngineNginxTest : public CurlEngineTest {
 protected:
  void SetUp() override {
    CurlEngineTest::SetUp();
    nginx_ = NginxServer::Start(root_.path());
    ASSERT_NE(nginx_, nullptr);
  }

  // Destroyed before the base's root_, the directory it serves.
  std::unique_ptr<NginxServer> nginx_;
};

TEST_F(CurlTransferEngineNginxTest, DownloadsAndResumesByteForByte) {
  const std::string content = Publish("a.bin", 6 * kMebibyte + 1, 40);

  const RecordingObserver whole = Download(Request(nginx_->Url("/a.bin")));
  ASSERT_TRUE(whole.outcome);
  EXPECT_TRUE(SUCCEEDED(whole.outcome->code)) << Describe(*whole.outcome);
  ASSERT_EQ(whole.started.size(), 1u);
  EXPECT_EQ(whole.started[0].total, content.size());
  EXPECT_TRUE(TargetContent() == content);

  // As if the first 2.5 MiB had come before a fault: only the rest is asked for.
  ASSERT_EQ(ftruncate(target_fd_, 5 * kMebibyte / 2), 0);
  TransferRequest resume = Request(nginx_->Url("/a.bin"));
  resume.resume_offset = 5 * kMebibyte / 2;
  resume.validator = whole.started[0].validator;
  const RecordingObserver resumed = Download(resume);
  ASSERT_TRUE(resumed.outcome);
  EXPECT_TRUE(SUCCEEDED(resumed.outcome->code)) << Describe(*resumed.outcome);
  EXPECT_EQ(resumed.started.at(0).offset, resume.resume_offset);
  EXPECT_TRUE(TargetContent() == content);

  // All of it on disk: nginx's 416 names no version, so the last byte is fetched again to
  // show it, and nothing more.
  resume.resume_offset = content.size();
  const RecordingObserver complete = Download(resume);
  ASSERT_TRUE(complete.outcome);
  EXPECT_TRUE(SUCCEEDED(complete.outcome->code)) << Describe(*complete.outcome);
  EXPECT_EQ(complete.started.at(0).offset, content.size() - 1);
  EXPECT_EQ(complete.filled, content.size());
  EXPECT_TRUE(TargetContent() == content);
}

TEST_F(CurlTransferEngineNginxTest, SizesPastFourGibibytesAreExact) {
  // A sparse file of 5 GiB and a little, with a recognisable tail.
  const UINT64 size = 5 * kGibibyte + 12345;
  const std::string tail = RandomContent(kMebibyte, 41);
  {
    const int source = open(root_.Join("huge.bin").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(source, 0);
    ASSERT_EQ(ftruncate(source, static_cast<off_t>(size)), 0);
    // The tail fills the last mebibyte, from 5367672889 to 5368721465; the hole before it reads as
    // zeros.
    ASSERT_EQ(pwrite(source, tail.data(), tail.size(), static_cast<off_t>(size - tail.size())),
              static_cast<ssize_t>(tail.size()));
    close(source);
  }

  RecordingObserver first;
  const TransferEngine::TransferId id = engine_->Start(Request(nginx_->Url("/huge.bin")), &first);
  // This transfer is wanted only for its total and validator, so it stops at the first progress
  // instead of fetching 5 GiB.
  ASSERT_TRUE(RunEngineUntil(*engine_, [&] { return first.progress_calls > 0; }));
  engine_->Stop(id);
  ASSERT_EQ(first.started.size(), 1u);
  // A total cut to 32 bits would read 1073754169 instead of 5368721465.
  EXPECT_EQ(first.started[0].total, size);

  const UINT64 offset = size - tail.size();
  // Sets the target's length to all but the tail, whatever the stopped transfer wrote, so only one
  // mebibyte is left to fetch.
  ASSERT_EQ(ftruncate(target_fd_, static_cast<off_t>(offset)), 0);
  TransferRequest resume = Request(nginx_->Url("/huge.bin"));
  resume.resume_offset = offset;
  resume.validator = first.started[0].validator;
  const RecordingObserver resumed = Download(resume);

  ASSERT_TRUE(resumed.outcome);
  EXPECT_TRUE(SUCCEEDED(resumed.outcome->code)) << Describe(*resumed.outcome);
  EXPECT_EQ(resumed.started.at(0).offset, offset);
  EXPECT_EQ(resumed.started.at(0).total, size);
  // The count runs from the start of the file: it is the full size, not the 1048576 bytes that
  // this transfer brought.
  EXPECT_EQ(resumed.filled, size);
  EXPECT_TRUE(ReadFileRange(target_path_, offset, tail.size()) == tail);
}

TEST_F(CurlTransferEngineNginxTest, TransfersRunSideBySide) {
  constexpr int kCount = 6;
  std::vector<std::string> contents;
  std::vector<int> targets;
  // Sized before the loop because the engine is handed the elements' addresses, which growth of
  // the vector would change.
  std::vector<RecordingObserver> observers(kCount);
  for (int i = 0; i < kCount; ++i) {
    const std::string name = "file" + std::to_string(i);
    // Each file has its own seed and a length one byte above the one before, so bodies that landed
    // in each other's targets would fail the comparison.
    contents.push_back(Publish(name, 2 * kMebibyte + static_cast<size_t>(i), 50 + i));
    targets.push_back(open(work_.Join(name).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_GE(targets.back(), 0);
    TransferRequest request = Request(nginx_->Url("/" + name));
    // Replaces the fixture's shared target, into which all six bodies would otherwise go.
    request.fd = targets.back();
    engine_->Start(request, &observers[static_cast<size_t>(i)]);
  }
  ASSERT_TRUE(RunEngineUntil(*engine_, [&] { return !engine_->Busy(); }));

  for (int i = 0; i < kCount; ++i) {
    SCOPED_TRACE(i);
    const RecordingObserver& observer = observers[static_cast<size_t>(i)];
    ASSERT_TRUE(observer.outcome);
    EXPECT_TRUE(SUCCEEDED(observer.outcome->code)) << Describe(*observer.outcome);
    EXPECT_TRUE(ReadFile(work_.Join("file" + std::to_string(i))) ==
                contents[static_cast<size_t>(i)]);
    close(targets[static_cast<size_t>(i)]);
  }
}

}  // namespace
