#include "service/transfer/http/curl_transfer_engine.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <thread>

#include "tests/service/transfer/http/curl_engine_test_support.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr HRESULT kConnectionError = HRESULT_FROM_WIN32(ERROR_WINHTTP_CONNECTION_ERROR);
constexpr HRESULT kRedirectFailed = HRESULT_FROM_WIN32(ERROR_WINHTTP_REDIRECT_FAILED);

class CurlTransferEngineTest : public CurlEngineTest {
 protected:
  // A request for `url` that goes on from where `earlier` left the file: its filled bytes,
  // under the validator of the version it started.
  TransferRequest ResumeRequest(const std::string& url, const RecordingObserver& earlier) const {
    TransferRequest request = Request(url);
    request.resume_offset = earlier.filled;
    request.validator = earlier.started.at(0).validator;
    return request;
  }
};

TEST_F(CurlTransferEngineTest, DownloadsAWholeFileWithItsSizeAndValidator) {
  const std::string content = Publish("a.bin", 3 * kMebibyte + 123, 1);

  const RecordingObserver result = Download(Request(server_->HttpUrl("/files/a.bin")));

  ASSERT_TRUE(result.outcome);
  EXPECT_TRUE(SUCCEEDED(result.outcome->code)) << Describe(*result.outcome);
  EXPECT_EQ(result.outcome->protocol, "http");
  EXPECT_EQ(result.filled, content.size());
  EXPECT_EQ(result.last_progress, content.size());
  ASSERT_EQ(result.started.size(), 1u);
  EXPECT_EQ(result.started[0].offset, 0u);
  EXPECT_EQ(result.started[0].total, content.size());
  EXPECT_THAT(result.started[0].validator, StartsWith("\""));
  EXPECT_TRUE(TargetContent() == content);
}

TEST_F(CurlTransferEngineTest, EmptyFileIsAWholeFile) {
  Publish("empty.bin", 0, 2);
  const RecordingObserver result = Download(Request(server_->HttpUrl("/files/empty.bin")));

  ASSERT_TRUE(result.outcome);
  EXPECT_TRUE(SUCCEEDED(result.outcome->code)) << Describe(*result.outcome);
  ASSERT_EQ(result.started.size(), 1u);
  EXPECT_EQ(result.started[0].total, 0u);
  EXPECT_EQ(result.filled, 0u);
}

TEST_F(CurlTransferEngineTest, ResumeAfterADropSendsOnlyTheMissingBytes) {
  const std::string content = Publish("a.bin", 4 * kMebibyte, 3);
  constexpr UINT64 kDropAfter = 1'000'000;

  const RecordingObserver dropped =
      Download(Request(server_->HttpUrl("/files/a.bin?drop_after=1000000")));
  ASSERT_TRUE(dropped.outcome);
  EXPECT_EQ(dropped.outcome->code, kConnectionError) << Describe(*dropped.outcome);
  EXPECT_TRUE(dropped.outcome->transient);
  EXPECT_EQ(dropped.outcome->context, BG_ERROR_CONTEXT_GENERAL_TRANSPORT);
  EXPECT_EQ(dropped.outcome->protocol, "http");
  EXPECT_EQ(dropped.filled, kDropAfter);
  ASSERT_EQ(dropped.started.size(), 1u);

  const RecordingObserver resumed =
      Download(ResumeRequest(server_->HttpUrl("/files/a.bin"), dropped));

  ASSERT_TRUE(resumed.outcome);
  EXPECT_TRUE(SUCCEEDED(resumed.outcome->code)) << Describe(*resumed.outcome);
  ASSERT_EQ(resumed.started.size(), 1u);
  EXPECT_EQ(resumed.started[0].offset, kDropAfter);
  EXPECT_EQ(resumed.started[0].total, content.size());
  EXPECT_EQ(resumed.filled, content.size());
  EXPECT_TRUE(TargetContent() == content);
  const FaultServer::PathRecord record = server_->Record("/files/a.bin");
  EXPECT_EQ(record.requests, 2);
  EXPECT_EQ(record.body_bytes, content.size()) << "the resume sent bytes again";
  EXPECT_EQ(record.Header("Range"), "bytes=1000000-");
  EXPECT_EQ(record.Header("If-Range"), dropped.started[0].validator);
}

TEST_F(CurlTransferEngineTest, StallIsATransientTimeoutAndResumes) {
  const std::string content = Publish("a.bin", 2 * kMebibyte, 4);
  TransferRequest request = Request(server_->HttpUrl("/files/a.bin?stall_after=70000"));
  request.stall_timeout = std::chrono::seconds(1);

  const RecordingObserver stalled = Download(request);
  ASSERT_TRUE(stalled.outcome);
  EXPECT_EQ(stalled.outcome->code, HRESULT_FROM_WIN32(ERROR_WINHTTP_TIMEOUT))
      << Describe(*stalled.outcome);
  EXPECT_TRUE(stalled.outcome->transient);
  EXPECT_EQ(stalled.filled, 70000u);

  request.resume_offset = stalled.filled;
  request.validator = stalled.started.at(0).validator;
  const RecordingObserver resumed = Download(request);
  ASSERT_TRUE(resumed.outcome);
  EXPECT_TRUE(SUCCEEDED(resumed.outcome->code)) << Describe(*resumed.outcome);
  EXPECT_EQ(resumed.started.at(0).offset, 70000u);
  EXPECT_TRUE(TargetContent() == content);
}

TEST_F(CurlTransferEngineTest, SlowBodyReachesTheFileBeforeABatchFills) {
  // Less than one write batch, paced over about two seconds: held back until the end, none
  // of it would show as progress or outlive the process before the transfer finished.
  const std::string content = Publish("slow.bin", 200 * 1024, 9);

  const RecordingObserver result =
      Download(Request(server_->HttpUrl("/files/slow.bin?rate=102400")));

  ASSERT_TRUE(result.outcome);
  EXPECT_TRUE(SUCCEEDED(result.outcome->code)) << Describe(*result.outcome);
  EXPECT_GE(result.progress_calls, 2);
  EXPECT_EQ(result.last_progress, content.size());
  EXPECT_TRUE(TargetContent() == content);
}

TEST_F(CurlTransferEngineTest, ChangedContentRestartsFromZero) {
  Publish("a.bin", 3 * kMebibyte, 5);
  const RecordingObserver dropped =
      Download(Request(server_->HttpUrl("/files/a.bin?drop_after=500000")));
  ASSERT_TRUE(dropped.outcome && dropped.outcome->transient);
  const std::string second_version = Publish("a.bin", 3 * kMebibyte, 6);

  const RecordingObserver resumed =
      Download(ResumeRequest(server_->HttpUrl("/files/a.bin"), dropped));

  ASSERT_TRUE(resumed.outcome);
  EXPECT_TRUE(SUCCEEDED(resumed.outcome->code)) << Describe(*resumed.outcome);
  ASSERT_EQ(resumed.started.size(), 1u);
  EXPECT_EQ(resumed.started[0].offset, 0u);
  EXPECT_NE(resumed.started[0].validator, dropped.started[0].validator);
  EXPECT_TRUE(TargetContent() == second_version);
}

TEST_F(CurlTransferEngineTest, PartOfAnotherVersionIsNeverSplicedOn) {
  // This server sends the asked-for range whatever If-Range says; the engine sees the new
  // entity tag on the 206 and fetches the whole new version instead.
  Publish("a.bin", 3 * kMebibyte, 7);
  const RecordingObserver dropped =
      Download(Request(server_->HttpUrl("/files/a.bin?if_range=ignore&drop_after=800000")));
  ASSERT_TRUE(dropped.outcome && dropped.outcome->transient);
  const std::string second_version = Publish("a.bin", 3 * kMebibyte, 8);

  const RecordingObserver resumed =
      Download(ResumeRequest(server_->HttpUrl("/files/a.bin?if_range=ignore"), dropped));

  ASSERT_TRUE(resumed.outcome);
  EXPECT_TRUE(SUCCEEDED(resumed.outcome->code)) << Describe(*resumed.outcome);
  ASSERT_EQ(resumed.started.size(), 1u);
  EXPECT_EQ(resumed.started[0].offset, 0u);
  EXPECT_TRUE(TargetContent() == second_version);
}

TEST_F(CurlTransferEngineTest, PartialReplyWithoutAValidatorIsNeverSplicedOn) {
  // This server sends the asked-for range of whatever version it now has, and names no
  // version on the 206: nothing proves the rest belongs to the bytes on disk.
  Publish("a.bin", 3 * kMebibyte, 40);
  const RecordingObserver dropped =
      Download(Request(server_->HttpUrl("/files/a.bin?drop_after=800000")));
  ASSERT_TRUE(dropped.outcome && dropped.outcome->transient);
  const std::string second_version = Publish("a.bin", 3 * kMebibyte, 41);

  const RecordingObserver resumed = Download(ResumeRequest(
      server_->HttpUrl("/files/a.bin?if_range=ignore&partial_validators=none"), dropped));

  ASSERT_TRUE(resumed.outcome);
  EXPECT_TRUE(SUCCEEDED(resumed.outcome->code)) << Describe(*resumed.outcome);
  ASSERT_EQ(resumed.started.size(), 1u);
  EXPECT_EQ(resumed.started[0].offset, 0u);
  EXPECT_TRUE(TargetContent() == second_version);
}

TEST_F(CurlTransferEngineTest, ServerIgnoringRangesRestartsAndTruncatesTheFile) {
  const std::string content = Publish("a.bin", 2 * kMebibyte, 9);
  // Longer than the file: nothing of an earlier attempt may survive past the new end.
  const std::string stale = RandomContent(content.size() + 5000, 10);
  ASSERT_EQ(pwrite(target_fd_, stale.data(), stale.size(), 0), static_cast<ssize_t>(stale.size()));

  TransferRequest resume = Request(server_->HttpUrl("/files/a.bin?ranges=ignore"));
  resume.resume_offset = 1000;
  resume.validator = "\"any\"";
  const RecordingObserver result = Download(resume);

  ASSERT_TRUE(result.outcome);
  EXPECT_TRUE(SUCCEEDED(result.outcome->code)) << Describe(*result.outcome);
  EXPECT_EQ(result.started.at(0).offset, 0u);
  EXPECT_TRUE(TargetContent() == content);
}

TEST_F(CurlTransferEngineTest, WeakEntityTagGivesWayToLastModified) {
  const std::string content = Publish("a.bin", 2 * kMebibyte, 11);
  const RecordingObserver dropped =
      Download(Request(server_->HttpUrl("/files/a.bin?etag=weak&drop_after=300000")));
  ASSERT_TRUE(dropped.outcome && dropped.outcome->transient);
  const std::string validator = dropped.started.at(0).validator;
  EXPECT_THAT(validator, HasSubstr("GMT"));

  const RecordingObserver resumed =
      Download(ResumeRequest(server_->HttpUrl("/files/a.bin?etag=weak"), dropped));
  ASSERT_TRUE(resumed.outcome);
  EXPECT_TRUE(SUCCEEDED(resumed.outcome->code)) << Describe(*resumed.outcome);
  EXPECT_EQ(resumed.started.at(0).offset, dropped.filled);
  EXPECT_EQ(server_->Record("/files/a.bin").Header("If-Range"), validator);
  EXPECT_TRUE(TargetContent() == content);
}

TEST_F(CurlTransferEngineTest, WithoutAValidatorAResumeStartsOver) {
  const std::string content = Publish("a.bin", 2 * kMebibyte, 12);
  const RecordingObserver dropped = Download(
      Request(server_->HttpUrl("/files/a.bin?etag=weak&last_modified=0&drop_after=300000")));
  ASSERT_TRUE(dropped.outcome && dropped.outcome->transient);
  EXPECT_EQ(dropped.started.at(0).validator, "");

  TransferRequest resume = Request(server_->HttpUrl("/files/a.bin?etag=weak&last_modified=0"));
  resume.resume_offset = dropped.filled;
  const RecordingObserver resumed = Download(resume);
  ASSERT_TRUE(resumed.outcome);
  EXPECT_TRUE(SUCCEEDED(resumed.outcome->code)) << Describe(*resumed.outcome);
  EXPECT_EQ(resumed.started.at(0).offset, 0u);
  EXPECT_FALSE(server_->Record("/files/a.bin").HasHeader("Range"));
  EXPECT_TRUE(TargetContent() == content);
}

// A 416 that names the bytes on disk as the total ends the file when it names their version
// too; one that names none is checked by the last byte, which a 206 brings with the version.
TEST_F(CurlTransferEngineTest, ResumeOfACompleteFileEndsWithoutData) {
  const std::string content = Publish("a.bin", kMebibyte, 13);
  const RecordingObserver first = Download(Request(server_->HttpUrl("/files/a.bin")));
  ASSERT_TRUE(first.outcome && SUCCEEDED(first.outcome->code));
  struct Case {
    std::string query;
    UINT64 offset;  // where the last body began
    std::uint64_t bytes_sent;
  };
  for (const Case& test : {
           Case{"", content.size(), 0},
           Case{"?unsatisfiable_validators=none", content.size() - 1, 1},
       }) {
    SCOPED_TRACE(test.query);
    const std::uint64_t sent_before = server_->Record("/files/a.bin").body_bytes;
    TransferRequest again = Request(server_->HttpUrl("/files/a.bin" + test.query));
    again.resume_offset = content.size();
    again.validator = first.started.at(0).validator;
    const RecordingObserver result = Download(again);

    ASSERT_TRUE(result.outcome);
    EXPECT_TRUE(SUCCEEDED(result.outcome->code)) << Describe(*result.outcome);
    EXPECT_EQ(result.started.back().offset, test.offset);
    EXPECT_EQ(result.filled, content.size());
    EXPECT_EQ(server_->Record("/files/a.bin").body_bytes - sent_before, test.bytes_sent);
    EXPECT_TRUE(TargetContent() == content);
  }
}

// A 206 ends the file only when its end is the total it names; short of that, or under a "*"
// total, the rest is asked for from where it ended, by the version's validator, until a
// reply proves the end (here a 416 naming the total).
TEST_F(CurlTransferEngineTest, PartsAreJoinedUntilAReplyProvesTheFileEnds) {
  const std::string content = Publish("a.bin", 1000, 43);
  struct Case {
    std::string query;
    bool whole;
    int requests;
    UINT64 filled;
  };
  for (const Case& test : {
           Case{"pieces=100&total=*", true, 11, 1000},
           Case{"pieces=300", true, 4, 1000},
           // Without a validator nothing ties a rest to the part on disk.
           Case{"pieces=100&total=*&partial_validators=none", false, 1, 100},
       }) {
    SCOPED_TRACE(test.query);
    const std::string path = "/files/a.bin";
    const int before = server_->Record(path).requests;
    const RecordingObserver result = Download(Request(server_->HttpUrl(path + "?" + test.query)));

    ASSERT_TRUE(result.outcome);
    EXPECT_EQ(server_->Record(path).requests - before, test.requests);
    EXPECT_EQ(result.filled, test.filled);
    if (test.whole) {
      EXPECT_TRUE(SUCCEEDED(result.outcome->code)) << Describe(*result.outcome);
      EXPECT_TRUE(TargetContent() == content);
      EXPECT_EQ(server_->Record(path).Header("If-Range"), result.started.at(0).validator);
    } else {
      EXPECT_EQ(result.outcome->code, HRESULT_FROM_WIN32(ERROR_WINHTTP_INVALID_SERVER_RESPONSE))
          << Describe(*result.outcome);
      EXPECT_TRUE(result.outcome->transient);
      EXPECT_THAT(result.outcome->detail, HasSubstr("sent part of the file but not its end"));
    }
  }
}

// A server that ignores If-Range answers a range past the end of the version it has now: its
// 416 names that version's size, which says nothing of the bytes on disk unless it names
// their version too.
TEST_F(CurlTransferEngineTest, RangePastTheEndEndsTheFileOnlyForTheVersionOnDisk) {
  const std::string queries[] = {"if_range=ignore", "if_range=ignore&partial_validators=none"};
  for (const std::string& query : queries) {
    SCOPED_TRACE(query);
    // A file per case: the drop is for a path's first request.
    const std::string name = std::to_string(&query - queries) + ".bin";
    const std::string path = "/files/" + name;
    Publish(name, 3 * kMebibyte, 44);
    const RecordingObserver dropped =
        Download(Request(server_->HttpUrl(path + "?drop_after=500000")));
    ASSERT_TRUE(dropped.outcome && dropped.outcome->transient);
    // Another version, exactly as long as the part on disk.
    const std::string second_version = Publish(name, dropped.filled, 45);

    const RecordingObserver resumed =
        Download(ResumeRequest(server_->HttpUrl(path + "?" + query), dropped));

    ASSERT_TRUE(resumed.outcome);
    EXPECT_TRUE(SUCCEEDED(resumed.outcome->code)) << Describe(*resumed.outcome);
    EXPECT_EQ(resumed.started.at(0).offset, 0u);
    EXPECT_TRUE(TargetContent() == second_version);
  }
}

TEST_F(CurlTransferEngineTest, ResumePastTheEndOfAShorterFileStartsOver) {
  const std::string content = Publish("a.bin", kMebibyte, 14);
  const RecordingObserver first = Download(Request(server_->HttpUrl("/files/a.bin")));
  ASSERT_TRUE(first.outcome && SUCCEEDED(first.outcome->code));
  const std::string longer = RandomContent(content.size() + 4096, 15);
  ASSERT_EQ(pwrite(target_fd_, longer.data(), longer.size(), 0),
            static_cast<ssize_t>(longer.size()));

  TransferRequest again = Request(server_->HttpUrl("/files/a.bin"));
  again.resume_offset = longer.size();
  again.validator = first.started.at(0).validator;
  const RecordingObserver result = Download(again);

  ASSERT_TRUE(result.outcome);
  EXPECT_TRUE(SUCCEEDED(result.outcome->code)) << Describe(*result.outcome);
  EXPECT_EQ(result.started.at(0).offset, 0u);
  EXPECT_TRUE(TargetContent() == content);
}

TEST_F(CurlTransferEngineTest, ChunkedBodyHasNoSizeUntilItEnds) {
  const std::string content = Publish("a.bin", 2 * kMebibyte + 17, 16);
  const RecordingObserver result = Download(Request(server_->HttpUrl("/files/a.bin?chunked=1")));

  ASSERT_TRUE(result.outcome);
  EXPECT_TRUE(SUCCEEDED(result.outcome->code)) << Describe(*result.outcome);
  EXPECT_EQ(result.started.at(0).total, BG_SIZE_UNKNOWN);
  EXPECT_EQ(result.filled, content.size());
  EXPECT_TRUE(TargetContent() == content);
}

TEST_F(CurlTransferEngineTest, ChunkedBodyThatBreaksOffIsTransient) {
  Publish("a.bin", 2 * kMebibyte, 17);
  const RecordingObserver result =
      Download(Request(server_->HttpUrl("/files/a.bin?chunked=1&drop_after=400000")));

  ASSERT_TRUE(result.outcome);
  EXPECT_EQ(result.outcome->code, kConnectionError) << Describe(*result.outcome);
  EXPECT_TRUE(result.outcome->transient);
}

struct StatusCase {
  int status;
  bool transient;
};

void PrintTo(const StatusCase& test_case, std::ostream* out) { *out << test_case.status; }

class HttpStatusTest : public CurlEngineTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(HttpStatusTest, MapsToItsCodeContextAndClass) {
  const StatusCase& expected = GetParam();
  const RecordingObserver result =
      Download(Request(server_->HttpUrl("/status/" + std::to_string(expected.status))));

  ASSERT_TRUE(result.outcome);
  const TransferOutcome& outcome = *result.outcome;
  EXPECT_EQ(outcome.code, BgHttpError(static_cast<std::uint32_t>(expected.status)))
      << Describe(outcome);
  EXPECT_EQ(outcome.context, BG_ERROR_CONTEXT_REMOTE_FILE);
  EXPECT_EQ(outcome.transient, expected.transient);
  EXPECT_EQ(outcome.protocol, "http");
  EXPECT_THAT(outcome.detail, HasSubstr(std::to_string(expected.status)));
  EXPECT_TRUE(result.started.empty());
  EXPECT_EQ(TargetContent(), "") << "the error page went into the file";
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, HttpStatusTest,
    ::testing::Values(StatusCase{300, false}, StatusCase{400, false}, StatusCase{401, false},
                      StatusCase{403, false}, StatusCase{404, false}, StatusCase{410, false},
                      StatusCase{416, false}, StatusCase{408, true}, StatusCase{429, true},
                      StatusCase{500, true}, StatusCase{502, true}, StatusCase{503, true},
                      StatusCase{504, true}),
    [](const auto& test_case) { return std::to_string(test_case.param.status); });

TEST_F(CurlTransferEngineTest, FollowsTenRedirects) {
  const std::string content = Publish("a.bin", kMebibyte, 18);
  const RecordingObserver result = Download(Request(server_->HttpUrl("/chain/10/a.bin")));

  ASSERT_TRUE(result.outcome);
  EXPECT_TRUE(SUCCEEDED(result.outcome->code)) << Describe(*result.outcome);
  EXPECT_TRUE(TargetContent() == content);
}

TEST_F(CurlTransferEngineTest, RedirectFailuresAreFatal) {
  Publish("a.bin", kMebibyte, 19);
  for (const std::string path : {"/chain/11/a.bin", "/loop", "/redirect?to=ftp://127.0.0.1/a.bin",
                                 "/redirect?to=file:///etc/passwd", "/redirect?to=http://%5B::1"}) {
    SCOPED_TRACE(path);
    const RecordingObserver result = Download(Request(server_->HttpUrl(path)));
    ASSERT_TRUE(result.outcome);
    EXPECT_EQ(result.outcome->code, kRedirectFailed) << Describe(*result.outcome);
    EXPECT_FALSE(result.outcome->transient);
    EXPECT_EQ(result.outcome->context, BG_ERROR_CONTEXT_REMOTE_FILE);
    EXPECT_EQ(result.outcome->protocol, "http");
    EXPECT_EQ(TargetContent(), "");
  }
}

TEST_F(CurlTransferEngineTest, CredentialsOfTheUrlAreSentButNeverShown) {
  const std::string content = Publish("a.bin", kMebibyte, 20);
  const std::string base =
      "http://tester:s3cret-word@127.0.0.1:" + std::to_string(server_->http_port());

  const RecordingObserver accepted =
      Download(Request(base + FaultServer::AuthenticatedPath("a.bin", "tester", "s3cret-word")));
  ASSERT_TRUE(accepted.outcome);
  EXPECT_TRUE(SUCCEEDED(accepted.outcome->code)) << Describe(*accepted.outcome);
  EXPECT_TRUE(TargetContent() == content);

  const RecordingObserver refused =
      Download(Request(base + FaultServer::AuthenticatedPath("a.bin", "tester", "another")));
  ASSERT_TRUE(refused.outcome);
  EXPECT_EQ(refused.outcome->code, BG_E_HTTP_ERROR_401);
  EXPECT_FALSE(refused.outcome->transient);
  EXPECT_THAT(refused.outcome->detail, Not(HasSubstr("s3cret")));
  EXPECT_THAT(refused.outcome->detail, Not(HasSubstr("tester")));

  RefusingPort closed;
  const RecordingObserver unreachable = Download(
      Request("http://tester:s3cret-word@127.0.0.1:" + std::to_string(closed.port()) + "/a.bin"));
  ASSERT_TRUE(unreachable.outcome);
  EXPECT_THAT(unreachable.outcome->detail, Not(HasSubstr("s3cret")));
  EXPECT_THAT(unreachable.outcome->detail, Not(HasSubstr("tester")));
}

TEST_F(CurlTransferEngineTest, CredentialsDoNotFollowARedirectToAnotherHost) {
  const std::string content = Publish("a.bin", kMebibyte, 21);
  const std::string port = std::to_string(server_->http_port());
  const RecordingObserver result =
      Download(Request("http://tester:s3cret@127.0.0.1:" + port +
                       "/redirect?to=http://localhost:" + port + "/files/a.bin"));

  ASSERT_TRUE(result.outcome);
  EXPECT_TRUE(SUCCEEDED(result.outcome->code)) << Describe(*result.outcome);
  EXPECT_TRUE(TargetContent() == content);
  EXPECT_TRUE(server_->Record("/redirect").HasHeader("Authorization"));
  EXPECT_FALSE(server_->Record("/files/a.bin").HasHeader("Authorization"));
}

TEST_F(CurlTransferEngineTest, SendsTheCustomHeaders) {
  Publish("a.bin", 1000, 22);
  TransferRequest request = Request(server_->HttpUrl("/files/a.bin"));
  request.headers = {"X-Quillory-Test: first value", "Accept-Language: fr"};
  const RecordingObserver result = Download(request);

  ASSERT_TRUE(result.outcome && SUCCEEDED(result.outcome->code));
  const FaultServer::PathRecord record = server_->Record("/files/a.bin");
  EXPECT_EQ(record.Header("X-Quillory-Test"), "first value");
  EXPECT_EQ(record.Header("Accept-Language"), "fr");
}

TEST_F(CurlTransferEngineTest, NamesTheProgramAndItsVersionAsUserAgent) {
  Publish("a.bin", 1000, 23);
  const RecordingObserver result = Download(Request(server_->HttpUrl("/files/a.bin")));

  ASSERT_TRUE(result.outcome && SUCCEEDED(result.outcome->code));
  EXPECT_EQ(server_->Record("/files/a.bin").Header("User-Agent"), "Quillory/" QUILLORY_VERSION);
}

TEST_F(CurlTransferEngineTest, RefusedConnectionIsTransient) {
  RefusingPort closed;
  const RecordingObserver result =
      Download(Request("http://127.0.0.1:" + std::to_string(closed.port()) + "/a.bin"));

  ASSERT_TRUE(result.outcome);
  EXPECT_EQ(result.outcome->code, HRESULT_FROM_WIN32(ERROR_WINHTTP_CANNOT_CONNECT))
      << Describe(*result.outcome);
  EXPECT_TRUE(result.outcome->transient);
  EXPECT_EQ(result.outcome->context, BG_ERROR_CONTEXT_GENERAL_TRANSPORT);
  EXPECT_EQ(result.outcome->protocol, "http");
  EXPECT_THAT(result.outcome->detail, HasSubstr("127.0.0.1"));
}

TEST_F(CurlTransferEngineTest, OverrideProxyCarriesTheRequest) {
  const std::string content = Publish("a.bin", kMebibyte, 23);
  TransferRequest request = Request("http://files.example.invalid/files/a.bin");
  request.proxy_usage = BG_JOB_PROXY_USAGE_OVERRIDE;
  request.proxy_list = "https=127.0.0.1:1 127.0.0.1:" + std::to_string(server_->http_port());
  const RecordingObserver result = Download(request);

  ASSERT_TRUE(result.outcome);
  EXPECT_TRUE(SUCCEEDED(result.outcome->code)) << Describe(*result.outcome);
  EXPECT_TRUE(TargetContent() == content);
  EXPECT_EQ(server_->Record("/files/a.bin").target, "http://files.example.invalid/files/a.bin");
}

TEST_F(CurlTransferEngineTest, InternationalHostNameIsAskedForInItsAsciiForm) {
  // The test runs without a locale, as the program does: the name's conversion may not
  // depend on one. A proxy on loopback stands in for the name's server.
  const std::string content = Publish("a.bin", kMebibyte, 42);
  for (const std::string host : {"b\xC3\xBC"
                                 "cher.example",
                                 "B\xC3\x9C"
                                 "CHER.example",
                                 "b%C3%BC"
                                 "cher.example"}) {
    SCOPED_TRACE(host);
    TransferRequest request = Request("http://" + host + "/files/a.bin");
    request.proxy_usage = BG_JOB_PROXY_USAGE_OVERRIDE;
    request.proxy_list = "127.0.0.1:" + std::to_string(server_->http_port());
    const RecordingObserver result = Download(request);

    ASSERT_TRUE(result.outcome);
    EXPECT_TRUE(SUCCEEDED(result.outcome->code)) << Describe(*result.outcome);
    EXPECT_TRUE(TargetContent() == content);
    EXPECT_EQ(server_->Record("/files/a.bin").target, "http://xn--bcher-kva.example/files/a.bin");
  }
}

TEST_F(CurlTransferEngineTest, ProxyRefusingATunnelGivesItsStatus) {
  TransferRequest request = Request("https://files.example.invalid/a.bin");
  request.proxy_usage = BG_JOB_PROXY_USAGE_OVERRIDE;
  request.proxy_list = "127.0.0.1:" + std::to_string(server_->http_port());
  const RecordingObserver result = Download(request);

  ASSERT_TRUE(result.outcome);
  EXPECT_EQ(result.outcome->code, BG_E_HTTP_ERROR_407) << Describe(*result.outcome);
  EXPECT_FALSE(result.outcome->transient);
  EXPECT_EQ(result.outcome->protocol, "http");
  EXPECT_EQ(server_->Record("files.example.invalid:443").requests, 1);
}

// A proxy that wants a login it was not given answers for itself: the text names the proxy,
// not the server behind it, for a plain request as for a tunnel.
TEST_F(CurlTransferEngineTest, AProxyWantingALoginIsNamed) {
  Publish("a.bin", 1000, 26);
  std::unique_ptr<FaultServer> proxy = FaultServer::Start(root_.path(), {}, {}, "user:secret");
  ASSERT_NE(proxy, nullptr);
  const std::string address = "127.0.0.1:" + std::to_string(proxy->http_port());
  for (const std::string url :
       {"http://files.example.invalid/files/a.bin", "https://files.example.invalid/files/a.bin"}) {
    SCOPED_TRACE(url);
    TransferRequest request = Request(url);
    request.proxy_usage = BG_JOB_PROXY_USAGE_OVERRIDE;
    request.proxy_list = address;
    const RecordingObserver result = Download(request);

    ASSERT_TRUE(result.outcome);
    EXPECT_EQ(result.outcome->code, BG_E_HTTP_ERROR_407) << Describe(*result.outcome);
    EXPECT_EQ(result.outcome->context, BG_ERROR_CONTEXT_REMOTE_FILE);
    EXPECT_THAT(result.outcome->detail,
                HasSubstr("the proxy " + address + " answered with HTTP status 407"));
    EXPECT_THAT(result.outcome->detail, Not(HasSubstr("files.example.invalid")));
  }
}

TEST_F(CurlTransferEngineTest, BypassListSkipsTheOverrideProxy) {
  const std::string content = Publish("a.bin", kMebibyte, 24);
  RefusingPort dead_proxy;
  TransferRequest request = Request(server_->HttpUrl("/files/a.bin"));
  request.proxy_usage = BG_JOB_PROXY_USAGE_OVERRIDE;
  request.proxy_list = "127.0.0.1:" + std::to_string(dead_proxy.port());
  request.proxy_bypass_list = "example.org;127.0.0.1";
  const RecordingObserver result = Download(request);

  ASSERT_TRUE(result.outcome);
  EXPECT_TRUE(SUCCEEDED(result.outcome->code)) << Describe(*result.outcome);
  EXPECT_TRUE(TargetContent() == content);
}

// The client's variables decide, never those of the process that transfers: a proxy that
// refuses connections there reaches neither the request through the client's proxy nor the
// one that goes straight to the server.
TEST_F(CurlTransferEngineTest, PreconfiguredProxyComesFromTheClientsEnvironment) {
  const std::string content = Publish("a.bin", kMebibyte, 25);
  RefusingPort dead_proxy;
  const std::string dead = "http://127.0.0.1:" + std::to_string(dead_proxy.port());
  for (const char* name : {"http_proxy", "all_proxy", "ALL_PROXY"}) setenv(name, dead.c_str(), 1);
  setenv("no_proxy", "files.example.invalid", 1);
  struct Case {
    bool client_proxy;
    std::string url, target;
  };
  for (const Case& test : {
           Case{true, "http://files.example.invalid/files/a.bin",
                "http://files.example.invalid/files/a.bin"},
           Case{false, server_->HttpUrl("/files/a.bin"), "/files/a.bin"},
       }) {
    SCOPED_TRACE(test.url);
    TransferRequest request = Request(test.url);
    if (test.client_proxy) {
      request.environment.variables.emplace(
          "http_proxy", "http://127.0.0.1:" + std::to_string(server_->http_port()));
    }
    const RecordingObserver result = Download(request);

    ASSERT_TRUE(result.outcome);
    EXPECT_TRUE(SUCCEEDED(result.outcome->code)) << Describe(*result.outcome);
    EXPECT_EQ(server_->Record("/files/a.bin").target, test.target);
  }
  ClearProxyEnvironment();
}

TEST_F(CurlTransferEngineTest, UnreachableProxyIsNamedWhereverItComesFrom) {
  RefusingPort dead_proxy;
  const std::string address = "127.0.0.1:" + std::to_string(dead_proxy.port());
  for (const bool from_environment : {true, false}) {
    SCOPED_TRACE(from_environment ? "environment" : "job's list");
    TransferRequest request = Request("http://files.example.invalid/a.bin");
    if (from_environment) {
      request.environment.variables.emplace("http_proxy", "http://tester:s3cret@" + address);
    } else {
      request.proxy_usage = BG_JOB_PROXY_USAGE_OVERRIDE;
      request.proxy_list = address;
    }
    const RecordingObserver result = Download(request);

    ASSERT_TRUE(result.outcome);
    EXPECT_EQ(result.outcome->code, HRESULT_FROM_WIN32(ERROR_WINHTTP_CANNOT_CONNECT))
        << Describe(*result.outcome);
    EXPECT_TRUE(result.outcome->transient);
    EXPECT_EQ(result.outcome->detail, "No connection could be made to the proxy " + address + ".");
  }
}

TEST_F(CurlTransferEngineTest, NoProxyUsageIgnoresTheEnvironment) {
  const std::string content = Publish("a.bin", kMebibyte, 26);
  RefusingPort dead_proxy;
  TransferRequest request = Request(server_->HttpUrl("/files/a.bin"));
  request.environment.variables.emplace("http_proxy",
                                        "http://127.0.0.1:" + std::to_string(dead_proxy.port()));
  request.proxy_usage = BG_JOB_PROXY_USAGE_NO_PROXY;
  const RecordingObserver result = Download(request);

  ASSERT_TRUE(result.outcome);
  EXPECT_TRUE(SUCCEEDED(result.outcome->code)) << Describe(*result.outcome);
  EXPECT_TRUE(TargetContent() == content);
}

TEST_F(CurlTransferEngineTest, UnsupportedAddressFailsFromTheFirstRun) {
  EXPECT_TRUE(engine_->Handles("http"));
  EXPECT_TRUE(engine_->Handles("https"));
  EXPECT_FALSE(engine_->Handles("ftp"));
  EXPECT_FALSE(engine_->Handles("file"));

  for (const std::string url : {"ftp://127.0.0.1/a.bin", "not a url"}) {
    SCOPED_TRACE(url);
    const RecordingObserver result = Download(Request(url));
    ASSERT_TRUE(result.outcome);
    EXPECT_EQ(result.outcome->code, E_INVALIDARG) << Describe(*result.outcome);
    EXPECT_FALSE(result.outcome->transient);
  }
}

TEST_F(CurlTransferEngineTest, FailedWriteIsAFatalLocalFileError) {
  Publish("a.bin", kMebibyte, 27);
  const int read_only = open(target_path_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(read_only, 0);
  TransferRequest request = Request(server_->HttpUrl("/files/a.bin"));
  request.fd = read_only;
  const RecordingObserver result = Download(request);
  close(read_only);

  ASSERT_TRUE(result.outcome);
  EXPECT_TRUE(FAILED(result.outcome->code));
  EXPECT_EQ(result.outcome->context, BG_ERROR_CONTEXT_LOCAL_FILE) << Describe(*result.outcome);
  EXPECT_FALSE(result.outcome->transient);
  EXPECT_EQ(result.outcome->protocol, "");
  EXPECT_THAT(result.outcome->detail, HasSubstr(target_path_));
}

TEST_F(CurlTransferEngineTest, StopEndsATransferWithoutAnotherCallback) {
  Publish("a.bin", 4 * kMebibyte, 28);
  RecordingObserver observer;
  const TransferEngine::TransferId id =
      engine_->Start(Request(server_->HttpUrl("/files/a.bin?stall_after=3145733")), &observer);
  ASSERT_TRUE(RunEngineUntil(*engine_, [&] { return observer.last_progress == 3 * kMebibyte; }));

  engine_->Stop(id);
  EXPECT_FALSE(engine_->Busy());
  engine_->Stop(id);  // an id that is over is ignored
  engine_->Run(std::chrono::milliseconds(50));
  EXPECT_EQ(observer.finished_calls, 0);
}

// A transfer stopped to give another job its turn keeps what came: the part of a write batch
// that had not filled yet is written out, and Stop says where the file ends, so that the next
// transfer resumes after it instead of fetching it again.
TEST_F(CurlTransferEngineTest, StopWritesOutWhatCameAndSaysWhereTheFileEnds) {
  constexpr size_t kSent = 300000;  // a batch of 256 KiB and some
  const std::string content = Publish("a.bin", kMebibyte, 31);
  RecordingObserver observer;
  const TransferEngine::TransferId id = engine_->Start(
      Request(server_->HttpUrl("/files/a.bin?stall_after=" + std::to_string(kSent))), &observer);
  ASSERT_TRUE(RunEngineUntil(*engine_,
                             [&] { return server_->Record("/files/a.bin").body_bytes == kSent; }));
  // On loopback what the server wrote is in the socket by now: a Run or two reads it.
  for (int run = 0; run < 2; ++run) engine_->Run(std::chrono::milliseconds(100));
  EXPECT_LT(observer.last_progress, kSent);

  EXPECT_EQ(engine_->Stop(id), kSent);
  EXPECT_EQ(observer.finished_calls, 0);
  EXPECT_TRUE(TargetContent() == content.substr(0, kSent));
  EXPECT_EQ(engine_->Stop(id), 0u);  // an id that is over gives nothing
}

// Stops its own transfer from inside a progress callback.
class StoppingObserver : public RecordingObserver {
 public:
  void OnProgress(UINT64 bytes) override {
    RecordingObserver::OnProgress(bytes);
    engine->Stop(id);
  }
  TransferEngine* engine = nullptr;
  TransferEngine::TransferId id = 0;
};

TEST_F(CurlTransferEngineTest, StopFromInsideACallbackIsHonoured) {
  Publish("a.bin", 4 * kMebibyte, 29);
  StoppingObserver observer;
  observer.engine = engine_.get();
  observer.id = engine_->Start(Request(server_->HttpUrl("/files/a.bin")), &observer);
  ASSERT_TRUE(RunEngineUntil(*engine_, [&] { return !engine_->Busy(); }));

  EXPECT_EQ(observer.progress_calls, 1);
  EXPECT_EQ(observer.finished_calls, 0);
}

// Starts the next download when one finishes, as a job with several files does.
class ChainingObserver : public RecordingObserver {
 public:
  void OnFinished(const TransferOutcome& result, UINT64 bytes) override {
    RecordingObserver::OnFinished(result, bytes);
    if (next_request) engine->Start(*next_request, next_observer);
  }
  TransferEngine* engine = nullptr;
  std::optional<TransferRequest> next_request;
  TransferObserver* next_observer = nullptr;
};

TEST_F(CurlTransferEngineTest, ObserverMayStartTheNextTransferWhenOneFinishes) {
  const std::string first = Publish("a.bin", kMebibyte, 30);
  const std::string second = Publish("b.bin", kMebibyte, 31);
  const std::string second_path = work_.Join("second.part");
  const int second_fd = open(second_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(second_fd, 0);

  RecordingObserver second_observer;
  ChainingObserver first_observer;
  first_observer.engine = engine_.get();
  first_observer.next_request = Request(server_->HttpUrl("/files/b.bin"));
  first_observer.next_request->fd = second_fd;
  first_observer.next_observer = &second_observer;
  engine_->Start(Request(server_->HttpUrl("/files/a.bin")), &first_observer);
  ASSERT_TRUE(RunEngineUntil(*engine_, [&] { return second_observer.outcome.has_value(); }));
  close(second_fd);

  EXPECT_TRUE(SUCCEEDED(first_observer.outcome->code));
  EXPECT_TRUE(SUCCEEDED(second_observer.outcome->code)) << Describe(*second_observer.outcome);
  EXPECT_TRUE(TargetContent() == first);
  EXPECT_TRUE(ReadFile(second_path) == second);
}

TEST_F(CurlTransferEngineTest, WakeEndsAWaitingRunEarly) {
  std::thread waker([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    engine_->Wake();
  });
  const auto before = std::chrono::steady_clock::now();
  engine_->Run(std::chrono::minutes(5));
  const auto waited = std::chrono::steady_clock::now() - before;
  waker.join();
  EXPECT_LT(waited, std::chrono::minutes(2));
}

}  // namespace
