// http and https transfers through the service's interfaces, against nginx and the fault
// server: states, error codes, contexts and protocols; resume; sizes; credentials.
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "platform/com/task_memory.h"
#include "service/text/result_texts.h"
#include "tests/service/owned_interface.h"
#include "tests/service/servers/fault_server.h"
#include "tests/service/servers/nginx_server.h"
#include "tests/service/servers/private_mounts.h"
#include "tests/service/servers/test_certificates.h"
#include "tests/service/service_test_support.h"
#include "tests/service/transfer/http/curl_engine_test_support.h"

namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// Each test publishes a file, creates a job for a URL whose path or query tells the server how to
// behave, resumes it, polls until it ends or reaches the wanted progress, and then checks what the
// interfaces report. The small helpers turn interface results into plain strings and structs, so
// that expectations compare values and no test frees text by hand. HttpTransfer runs jobs inside
// the test process and can compare them with the server's own record of requests and bytes sent.
// TrustedHttpsTransfer instead starts a separate download program and judges it by its one line of
// output and the file it leaves.
constexpr UINT64 kGibibyte = 1024ull * 1024 * 1024;

// Lossy on purpose: each UTF-16 unit from 0x80 up becomes one '?', so a surrogate pair gives two.
// That is enough for expectations on ASCII parts of a text. A null pointer gives an empty string.
std::string Narrow(const WCHAR* text) {
  std::string narrow;
  for (const WCHAR* unit = text; unit != nullptr && *unit != 0; ++unit) {
    narrow += static_cast<char>(*unit < 0x80 ? *unit : '?');
  }
  return narrow;
}

// Takes a task-allocated text and frees it.
std::string TakeText(LPWSTR text) {
  // The copy has to be made before the free, since the returned string must not refer to the task
  // memory. A null text passes through both calls and gives an empty string.
  std::string narrow = Narrow(text);
  CoTaskMemFree(text);
  return narrow;
}

// What a job reports about its failure, copied out so that no interface has to stay open. When
// `result` is a failure, the other fields keep these defaults and say nothing about the job, so
// callers check `result` first or expect values that differ from the defaults.
struct ErrorReport {
  HRESULT result = E_FAIL;  // of GetError
  BG_ERROR_CONTEXT context = BG_ERROR_CONTEXT_NONE;
  HRESULT code = S_OK;
  HRESULT protocol_result = E_FAIL;
  std::string protocol;
  std::string description;
  std::string context_description;
};

// Asks the job for its error object and then reads each part on its own, so that one part that
// fails, such as the protocol of a local error, does not hide the others.
ErrorReport ErrorOf(IBackgroundCopyJob* job) {
  ErrorReport report;
  Owned<IBackgroundCopyError> error;
  report.result = job->GetError(error.Out());
  if (FAILED(report.result)) return report;
  error->GetError(&report.context, &report.code);
  LPWSTR protocol = nullptr;
  report.protocol_result = error->GetProtocol(&protocol);
  // Decided by the pointer and not by the result code: the marker "<null>" keeps a protocol that
  // was not given apart from one that is an empty string.
  report.protocol = protocol == nullptr ? "<null>" : TakeText(protocol);
  LPWSTR description = nullptr;
  // A failed call leaves the description empty, which an expectation on part of its text then
  // catches.
  if (SUCCEEDED(error->GetErrorDescription(LANG_USER_DEFAULT, &description))) {
    report.description = TakeText(description);
  }
  LPWSTR context_description = nullptr;
  if (SUCCEEDED(error->GetErrorContextDescription(LANG_USER_DEFAULT, &context_description))) {
    report.context_description = TakeText(context_description);
  }
  return report;
}

// Uses EXPECT because gtest's ASSERT macros work only in functions that return void. After a
// failed call the caller gets the struct as the call left it, zeroed beforehand.
BG_JOB_PROGRESS ProgressOf(IBackgroundCopyJob* job) {
  BG_JOB_PROGRESS progress{};
  EXPECT_EQ(job->GetProgress(&progress), S_OK);
  return progress;
}

// The states at which polling stops. A transient error counts as an end, so a test sees a failed
// attempt and can call Resume itself to go on.
bool Ended(BG_JOB_STATE state) {
  return state == BG_JOB_STATE_TRANSFERRED || state == BG_JOB_STATE_ERROR ||
         state == BG_JOB_STATE_TRANSIENT_ERROR;
}

// Writes `size` bytes made from `seed` to the served directory as `name`; returns them.
std::string Publish(const TemporaryDirectory& root, const std::string& name, size_t size,
                    unsigned seed) {
  // The same size and seed give the same bytes again, while another seed gives other bytes; tests
  // use this to publish a second version of equal length.
  std::string content = RandomContent(size, seed);
  EXPECT_TRUE(ReplaceFile(root.Join(name), content));
  return content;
}

// Serves root_ through a fault server and delivers into the files directory of a service
// environment, so the source and the delivered copy never share a path.
class HttpTransfer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Proxy or certificate variables inherited from the shell could send the transfers elsewhere
    // or change which servers are accepted, so they are cleared before a test creates its jobs.
    ClearProxyEnvironment();
    ClearCertificateEnvironment();
    server_ = FaultServer::Start(root_.path());
    // A fatal failure in SetUp keeps the test body from running, so the tests use server_ without
    // checking it.
    ASSERT_NE(server_, nullptr);
  }

  std::string Publish(const std::string& name, size_t size, unsigned seed) {
    // The leading `::` is needed: inside the class the name finds this member first, which hides
    // the free function and takes other arguments.
    return ::Publish(root_, name, size, seed);
  }

  std::string Local(const std::string& name) const { return environment_.files().Join(name); }

  // A job for `url` into Local(name), resumed.
  Owned<IBackgroundCopyJob> Resumed(const std::string& url, const std::string& name = "out") {
    Owned<IBackgroundCopyJob> job(environment_.CreateJobWithFile(url, Local(name)));
    // A job that could not be made is recorded as a failure and returned as null, without a call
    // to Resume.
    EXPECT_NE(job, nullptr);
    if (job != nullptr) {
      EXPECT_EQ(job->Resume(), S_OK);
    }
    return job;
  }

  BG_JOB_STATE WaitUntilEnded(IBackgroundCopyJob* job) {
    EXPECT_TRUE(WaitFor([&] { return Ended(StateOf(job)); }));
    // Reads the state afresh after the wait, so that when the wait runs out the caller's
    // expectation shows the state the job is stuck in.
    return StateOf(job);
  }

  // Completes a transferred job and returns the delivered file.
  std::string CompleteAndRead(IBackgroundCopyJob* job, const std::string& name = "out") {
    // Complete has to come before the read, because the content stands under its local name only
    // once the job is completed.
    EXPECT_EQ(job->Complete(), S_OK);
    return ReadFile(Local(name));
  }

  // Members are destroyed in reverse order, so the server goes first, then the service
  // environment, and the served directory last. Moving root_ below server_ would delete the files
  // while the server still runs.
  TemporaryDirectory root_;
  ServiceTestEnvironment environment_;
  std::unique_ptr<FaultServer> server_;
};

TEST_F(HttpTransfer, ServerBehavioursGiveTheirStateCodeContextAndProtocol) {
  Publish("a.bin", 2 * kMebibyte, 1);
  // Two separate ports, so that a refused server and a refused proxy have different addresses in
  // the error texts. Both objects stay in scope until the last job has been checked.
  RefusingPort closed;
  RefusingPort dead_proxy;
  const std::string dead_proxy_address = "127.0.0.1:" + std::to_string(dead_proxy.port());
  struct Case {
    std::string url;
    BG_JOB_STATE state;
    HRESULT code;
    BG_ERROR_CONTEXT context;
    std::string detail;      // a part of what the description adds to the code's text
    std::string proxy = {};  // the job's OVERRIDE proxy, if any
  };
  // Answers that a later attempt may change (408, 429, 500, 503, a broken or refused connection, a
  // malformed reply) end in TRANSIENT_ERROR; 403, 404, 410 and refused redirects end in ERROR. The
  // context splits differently: failing to reach or keep the connection is GENERAL_TRANSPORT,
  // while a bad answer is REMOTE_FILE. The last case uses a host under the reserved name .invalid,
  // so its error must come from the proxy.
  const std::vector<Case> cases = {
      {server_->HttpUrl("/status/404"), BG_JOB_STATE_ERROR, BG_E_HTTP_ERROR_404,
       BG_ERROR_CONTEXT_REMOTE_FILE, "127.0.0.1 answered with HTTP status 404 (Not Found)."},
      {server_->HttpUrl("/status/403"), BG_JOB_STATE_ERROR, BG_E_HTTP_ERROR_403,
       BG_ERROR_CONTEXT_REMOTE_FILE, "HTTP status 403 (Forbidden)"},
      {server_->HttpUrl("/status/410"), BG_JOB_STATE_ERROR, BG_E_HTTP_ERROR_410,
       BG_ERROR_CONTEXT_REMOTE_FILE, "HTTP status 410 (Gone)"},
      {server_->HttpUrl("/status/408"), BG_JOB_STATE_TRANSIENT_ERROR, BG_E_HTTP_ERROR_408,
       BG_ERROR_CONTEXT_REMOTE_FILE, "HTTP status 408 (Request Timeout)"},
      {server_->HttpUrl("/status/429"), BG_JOB_STATE_TRANSIENT_ERROR, BG_E_HTTP_ERROR_429,
       BG_ERROR_CONTEXT_REMOTE_FILE, "HTTP status 429 (Too Many Requests)"},
      {server_->HttpUrl("/status/500"), BG_JOB_STATE_TRANSIENT_ERROR, BG_E_HTTP_ERROR_500,
       BG_ERROR_CONTEXT_REMOTE_FILE, "HTTP status 500 (Internal Server Error)"},
      {server_->HttpUrl("/status/503"), BG_JOB_STATE_TRANSIENT_ERROR, BG_E_HTTP_ERROR_503,
       BG_ERROR_CONTEXT_REMOTE_FILE, "HTTP status 503 (Service Unavailable)"},
      {server_->HttpUrl("/files/a.bin?drop_after=300000&times=1000"), BG_JOB_STATE_TRANSIENT_ERROR,
       HRESULT_FROM_WIN32(ERROR_WINHTTP_CONNECTION_ERROR), BG_ERROR_CONTEXT_GENERAL_TRANSPORT,
       "127.0.0.1"},
      {"http://127.0.0.1:" + std::to_string(closed.port()) + "/a.bin", BG_JOB_STATE_TRANSIENT_ERROR,
       HRESULT_FROM_WIN32(ERROR_WINHTTP_CANNOT_CONNECT), BG_ERROR_CONTEXT_GENERAL_TRANSPORT,
       "127.0.0.1"},
      {server_->HttpUrl("/loop"), BG_JOB_STATE_ERROR,
       HRESULT_FROM_WIN32(ERROR_WINHTTP_REDIRECT_FAILED), BG_ERROR_CONTEXT_REMOTE_FILE,
       "more than 10 times"},
      {server_->HttpUrl("/redirect?to=file:///etc/passwd"), BG_JOB_STATE_ERROR,
       HRESULT_FROM_WIN32(ERROR_WINHTTP_REDIRECT_FAILED), BG_ERROR_CONTEXT_REMOTE_FILE,
       "not http or https"},
      {server_->HttpUrl("/not_http"), BG_JOB_STATE_TRANSIENT_ERROR,
       HRESULT_FROM_WIN32(ERROR_WINHTTP_INVALID_SERVER_RESPONSE), BG_ERROR_CONTEXT_REMOTE_FILE,
       "The reply of 127.0.0.1 is not HTTP"},
      {server_->HttpUrl("/long_header?bytes=200000"), BG_JOB_STATE_TRANSIENT_ERROR,
       HRESULT_FROM_WIN32(ERROR_WINHTTP_INVALID_SERVER_RESPONSE), BG_ERROR_CONTEXT_REMOTE_FILE,
       "The reply of 127.0.0.1 has a header line longer than the 100 KiB accepted."},
      {"http://files.example.invalid/a.bin", BG_JOB_STATE_TRANSIENT_ERROR,
       HRESULT_FROM_WIN32(ERROR_WINHTTP_CANNOT_CONNECT), BG_ERROR_CONTEXT_GENERAL_TRANSPORT,
       "No connection could be made to the proxy " + dead_proxy_address + ".",
       "http://user:pw@" + dead_proxy_address},
  };
  // All at once: the service transfers them side by side.
  std::vector<Owned<IBackgroundCopyJob>> jobs;
  // Job i belongs to case i, which the second loop relies on. The local names out0, out1 and so on
  // differ because the jobs run together and must not share a target.
  for (size_t i = 0; i < cases.size(); ++i) {
    Owned<IBackgroundCopyJob> job(
        environment_.CreateJobWithFile(cases[i].url, Local("out" + std::to_string(i))));
    ASSERT_NE(job, nullptr);
    // Set before Resume, since the transfer may start as soon as the job is resumed.
    if (!cases[i].proxy.empty()) {
      EXPECT_EQ(
          job->SetProxySettings(BG_JOB_PROXY_USAGE_OVERRIDE, Wide(cases[i].proxy).c_str(), nullptr),
          S_OK);
    }
    EXPECT_EQ(job->Resume(), S_OK);
    jobs.push_back(std::move(job));
  }
  // Waits in table order, not in the order the jobs end; a job that ended earlier keeps its state
  // and its error until its turn comes.
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& expected = cases[i];
    SCOPED_TRACE(expected.url);
    IBackgroundCopyJob* job = jobs[i];
    EXPECT_EQ(WaitUntilEnded(job), expected.state);
    const ErrorReport error = ErrorOf(job);
    // Fatal, because without an error object the report holds only its defaults and the checks
    // below would add noise.
    ASSERT_EQ(error.result, S_OK);
    EXPECT_EQ(error.code, expected.code);
    EXPECT_EQ(error.context, expected.context);
    EXPECT_EQ(error.protocol_result, S_OK);
    // Holds even where no connection was made: the protocol follows from the URL, not from an
    // answer.
    EXPECT_EQ(error.protocol, "http");
    // The description is the standard text for the code, a space, and then the detail. The prefix
    // and the detail are checked separately, so the wording between them is free.
    EXPECT_THAT(error.description, StartsWith(Narrow(ResultText(expected.code).c_str()) + " "));
    EXPECT_THAT(error.description, HasSubstr(expected.detail));
    // Bears on the proxy case, whose setting contains "user:pw@": the description must give the
    // proxy's address without that part.
    EXPECT_THAT(error.description, Not(HasSubstr("pw@")));
    EXPECT_FALSE(error.context_description.empty());
    ULONG errors = 0;
    EXPECT_EQ(job->GetErrorCount(&errors), S_OK);
    // Each job has a single file, so one error is the most it can count.
    EXPECT_EQ(errors, 1u);
    EXPECT_EQ(job->Cancel(), S_OK);
    jobs[i].Reset();
  }
}

TEST_F(HttpTransfer, LocalFileErrorHasNoProtocol) {
  Publish("a.bin", 1000, 2);
  const std::string directory = environment_.files().Join("gone");
  // The folder exists while the job is made and is removed before Resume, so the failure comes
  // from the transfer and not from adding the file.
  ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
  Owned<IBackgroundCopyJob> job(
      environment_.CreateJobWithFile(server_->HttpUrl("/files/a.bin"), directory + "/out"));
  ASSERT_EQ(rmdir(directory.c_str()), 0);
  ASSERT_EQ(job->Resume(), S_OK);

  EXPECT_EQ(WaitUntilEnded(job), BG_JOB_STATE_ERROR);
  const ErrorReport error = ErrorOf(job);
  EXPECT_EQ(error.context, BG_ERROR_CONTEXT_LOCAL_FILE);
  // A local error has no protocol to report: the call fails with its own code and leaves the
  // pointer null, which ErrorOf shows as "<null>".
  EXPECT_EQ(error.protocol_result, BG_E_PROTOCOL_NOT_AVAILABLE);
  EXPECT_EQ(error.protocol, "<null>");
  job->Cancel();
}

TEST_F(HttpTransfer, TemporaryFileDeletedDuringTheDownloadFailsTheJobNamingTheFile) {
  // 409600 bytes sent at a limited rate keep the download running long enough for the deletion to
  // fall in the middle of it.
  Publish("slow.bin", 400 * 1024, 5);
  for (const bool whole_folder : {true, false}) {
    SCOPED_TRACE(whole_folder ? "folder deleted" : "temporary file deleted");
    const std::filesystem::path folder =
        environment_.files().Join(whole_folder ? "vanishing" : "staying");
    ASSERT_TRUE(std::filesystem::create_directory(folder));
    const std::string local_name = (folder / "out.bin").string();
    Owned<IBackgroundCopyJob> job(environment_.CreateJobWithFile(
        server_->HttpUrl("/files/slow.bin?rate=102400"), local_name));
    ASSERT_NE(job, nullptr);
    ASSERT_EQ(job->Resume(), S_OK);
    // Bytes must have arrived before the deletion; otherwise the test could remove the folder
    // before the transfer had made its file, which is a different failure.
    ASSERT_TRUE(WaitFor([&] { return ProgressOf(job).BytesTransferred > 0; }));
    if (whole_folder) {
      std::filesystem::remove_all(folder);
    } else {
      // The test does not know the temporary file's name, so it removes whatever the folder holds
      // and leaves the folder itself in place.
      for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        std::filesystem::remove(entry.path());
      }
    }

    EXPECT_EQ(WaitUntilEnded(job), BG_JOB_STATE_ERROR);
    const ErrorReport error = ErrorOf(job);
    // The code tells the two cases apart: a missing folder is a path error, a missing file in a
    // folder that still exists is a file error.
    EXPECT_EQ(error.code,
              HRESULT_FROM_WIN32(whole_folder ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(error.context, BG_ERROR_CONTEXT_LOCAL_FILE);
    EXPECT_EQ(error.protocol, "<null>");
    // The text names the local file the caller asked for, not the temporary file that was really
    // deleted.
    EXPECT_THAT(error.description, HasSubstr(local_name + " was deleted during the download"));
    EXPECT_EQ(job->Cancel(), S_OK);
  }
}

TEST_F(HttpTransfer, ResumeAfterADropIsByteExactAndSendsOnlyWhatWasMissing) {
  // 5242883 bytes in all; the odd 3 keeps the size from being a multiple of a round buffer size.
  // The first request ends after 2000000 bytes, and the second, to the same URL, runs to the end.
  const std::string content = Publish("a.bin", 5 * kMebibyte + 3, 3);
  Owned<IBackgroundCopyJob> job = Resumed(server_->HttpUrl("/files/a.bin?drop_after=2000000"));
  ASSERT_EQ(WaitUntilEnded(job), BG_JOB_STATE_TRANSIENT_ERROR);
  const BG_JOB_PROGRESS dropped = ProgressOf(job);
  EXPECT_EQ(dropped.BytesTotal, content.size());
  // Equality matters here: the bytes received before the drop must all be counted, or the resume
  // would fetch some of them again.
  EXPECT_EQ(dropped.BytesTransferred, 2000000u);

  ASSERT_EQ(job->Resume(), S_OK);
  ASSERT_EQ(WaitUntilEnded(job), BG_JOB_STATE_TRANSFERRED);
  const BG_JOB_PROGRESS done = ProgressOf(job);
  EXPECT_EQ(done.BytesTotal, content.size());
  EXPECT_EQ(done.BytesTransferred, content.size());
  // Compared inside EXPECT_TRUE, since EXPECT_EQ would print megabytes of content on a mismatch.
  EXPECT_TRUE(CompleteAndRead(job) == content);
  const FaultServer::PathRecord record = server_->Record("/files/a.bin");
  EXPECT_EQ(record.requests, 2);
  // The server's count covers both requests: 2000000 bytes before the drop and 3242883 after it
  // give 5242883. One byte sent twice would make the sum larger.
  EXPECT_EQ(record.body_bytes, content.size()) << "the resume sent bytes again";
  EXPECT_EQ(record.Header("Range"), "bytes=2000000-");
}

TEST_F(HttpTransfer, ChangedContentRestartsTheFile) {
  Publish("a.bin", 3 * kMebibyte, 4);
  Owned<IBackgroundCopyJob> job = Resumed(server_->HttpUrl("/files/a.bin?drop_after=1000000"));
  ASSERT_EQ(WaitUntilEnded(job), BG_JOB_STATE_TRANSIENT_ERROR);
  // The same length with another seed, so the size cannot give the change away. Keeping the first
  // 1000000 bytes and fetching the rest would deliver a mix of both versions, which the last
  // comparison would catch.
  const std::string second_version = Publish("a.bin", 3 * kMebibyte, 5);

  ASSERT_EQ(job->Resume(), S_OK);
  ASSERT_EQ(WaitUntilEnded(job), BG_JOB_STATE_TRANSFERRED);
  EXPECT_TRUE(CompleteAndRead(job) == second_version);
}

TEST_F(HttpTransfer, BodyWithoutLengthHasAnUnknownSizeUntilItEnds) {
  const std::string content = Publish("a.bin", 3 * kMebibyte + 11, 6);
  Owned<IBackgroundCopyJob> stalled =
      Resumed(server_->HttpUrl("/files/a.bin?chunked=1&stall_after=1048576"), "stalled");
  // The server stops after exactly this many bytes, so the count settles there and can be awaited
  // with equality. The job is then still transferring, which gives the test time to look at its
  // unknown total.
  EXPECT_TRUE(WaitFor([&] { return ProgressOf(stalled).BytesTransferred == kMebibyte; }));
  EXPECT_EQ(StateOf(stalled), BG_JOB_STATE_TRANSFERRING);
  EXPECT_EQ(ProgressOf(stalled).BytesTotal, BG_SIZE_UNKNOWN);
  // This transfer would not reach its end by itself, so it is cancelled before the next job
  // starts.
  EXPECT_EQ(stalled->Cancel(), S_OK);
  stalled.Reset();

  Owned<IBackgroundCopyJob> job = Resumed(server_->HttpUrl("/files/a.bin?chunked=1"));
  ASSERT_EQ(WaitUntilEnded(job), BG_JOB_STATE_TRANSFERRED);
  // Once the body has ended, the total is the number of bytes received: 3145739 here.
  EXPECT_EQ(ProgressOf(job).BytesTotal, content.size());
  EXPECT_TRUE(CompleteAndRead(job) == content);
}

// A server that sends the file in parts of unknown total: the job is transferred only when a
// reply proves the file's end, and Complete delivers all of it.
TEST_F(HttpTransfer, PartsOfUnknownTotalAreTransferredWhole) {
  const std::string content = Publish("a.bin", 1000, 13);
  // 1000 bytes in parts of 100 take at least ten replies, and none of them tells the total.
  Owned<IBackgroundCopyJob> job = Resumed(server_->HttpUrl("/files/a.bin?pieces=100&total=*"));

  ASSERT_EQ(WaitUntilEnded(job), BG_JOB_STATE_TRANSFERRED);
  const BG_JOB_PROGRESS progress = ProgressOf(job);
  EXPECT_EQ(progress.BytesTotal, content.size());
  EXPECT_EQ(progress.BytesTransferred, content.size());
  EXPECT_TRUE(CompleteAndRead(job) == content);
  // Shows that the parts did not overlap: the server sent each byte of the file once.
  EXPECT_EQ(server_->Record("/files/a.bin").body_bytes, content.size());
}

// A size past what a file can hold is no size a server can mean: the reply is malformed,
// and a size up to that limit, however large, never breaks the progress of its job.
TEST_F(HttpTransfer, DeclaredSizesPastWhatAFileHoldsAreMalformedAndNoneBreaksProgress) {
  Publish("a.bin", 1000, 12);
  struct Case {
    std::string query;
    HRESULT code;
    BG_ERROR_CONTEXT context;
    std::string detail;
    UINT64 total;  // the job's, as GetProgress reads it
  };
  constexpr HRESULT kMalformed = HRESULT_FROM_WIN32(ERROR_WINHTTP_INVALID_SERVER_RESPONSE);
  // 9223372036854775807 is the largest signed 64-bit value. It is accepted and shown as the total,
  // and the job fails only because the 1000-byte body breaks off early. One more is malformed, and
  // the total stays unknown. 18446744073709551614 is one below BG_SIZE_UNKNOWN, so it is the
  // largest total that cannot be mistaken for that marker; it arrives as the total of a part
  // instead of as a length.
  const std::vector<Case> cases = {
      {"length=9223372036854775807", HRESULT_FROM_WIN32(ERROR_WINHTTP_CONNECTION_ERROR),
       BG_ERROR_CONTEXT_GENERAL_TRANSPORT, "broke off", 0x7FFF'FFFF'FFFF'FFFF},
      {"length=9223372036854775808", kMalformed, BG_ERROR_CONTEXT_REMOTE_FILE,
       "declares a size of 9223372036854775808 bytes", BG_SIZE_UNKNOWN},
      {"pieces=100&total=18446744073709551614", kMalformed, BG_ERROR_CONTEXT_REMOTE_FILE,
       "declares a size of 18446744073709551614 bytes", BG_SIZE_UNKNOWN},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.query);
    Owned<IBackgroundCopyJob> job = Resumed(server_->HttpUrl("/files/a.bin?" + test.query));
    EXPECT_EQ(WaitUntilEnded(job), BG_JOB_STATE_TRANSIENT_ERROR);
    const ErrorReport error = ErrorOf(job);
    EXPECT_EQ(error.code, test.code) << error.description;
    EXPECT_EQ(error.context, test.context);
    EXPECT_THAT(error.description, HasSubstr(test.detail));
    // Read after the failure: a rejected size must not have reached the job's progress.
    EXPECT_EQ(ProgressOf(job).BytesTotal, test.total);
    EXPECT_EQ(job->Cancel(), S_OK);
  }
}

TEST_F(HttpTransfer, FollowsRedirects) {
  const std::string content = Publish("a.bin", kMebibyte, 7);
  // Ten is the longest chain that is still followed; the /loop case above fails with "more than 10
  // times".
  Owned<IBackgroundCopyJob> job = Resumed(server_->HttpUrl("/chain/10/a.bin"));
  ASSERT_EQ(WaitUntilEnded(job), BG_JOB_STATE_TRANSFERRED);
  EXPECT_TRUE(CompleteAndRead(job) == content);
}

TEST_F(HttpTransfer, SelfSignedServerIsAnError) {
  Publish("a.bin", 1000, 8);
  TemporaryDirectory certificates;
  CertificateFiles self_signed;
  ASSERT_TRUE(MakeSelfSignedCertificate(certificates.path(), &self_signed));
  // A second server over the same directory, so the file does exist there and the certificate is
  // the one thing that can fail the job.
  std::unique_ptr<FaultServer> tls =
      FaultServer::Start(root_.path(), self_signed.certificate, self_signed.key);
  ASSERT_NE(tls, nullptr);

  Owned<IBackgroundCopyJob> job = Resumed(tls->HttpsUrl("/files/a.bin"));
  EXPECT_EQ(WaitUntilEnded(job), BG_JOB_STATE_ERROR);
  const ErrorReport error = ErrorOf(job);
  EXPECT_EQ(error.code, HRESULT_FROM_WIN32(ERROR_WINHTTP_SECURE_INVALID_CA));
  EXPECT_EQ(error.context, BG_ERROR_CONTEXT_GENERAL_TRANSPORT);
  EXPECT_EQ(error.protocol, "http");
  // The connection is given up during the handshake, so no request, and nothing a request might
  // carry, reaches the server.
  EXPECT_EQ(tls->Record("/files/a.bin").requests, 0);
  job->Cancel();
}

TEST_F(HttpTransfer, CredentialsAreUsedButNeverShownOrStored) {
  const std::string content = Publish("a.bin", kMebibyte, 9);
  const std::string secret = "pa55-w0rd-x7";
  const std::string user = "transfer-tester";
  const std::string authority =
      "http://" + user + ":" + secret + "@127.0.0.1:" + std::to_string(server_->http_port());

  Owned<IBackgroundCopyJob> accepted =
      Resumed(authority + FaultServer::AuthenticatedPath("a.bin", user, secret), "accepted");
  // Both URLs carry the same user and secret. This path makes the server expect the password
  // "other", so the credentials are sent and answered with 401.
  Owned<IBackgroundCopyJob> refused =
      Resumed(authority + FaultServer::AuthenticatedPath("a.bin", user, "other"), "refused");
  ASSERT_EQ(WaitUntilEnded(accepted), BG_JOB_STATE_TRANSFERRED);
  ASSERT_EQ(WaitUntilEnded(refused), BG_JOB_STATE_ERROR);

  const ErrorReport error = ErrorOf(refused);
  EXPECT_EQ(error.code, BG_E_HTTP_ERROR_401);
  EXPECT_EQ(error.context, BG_ERROR_CONTEXT_REMOTE_FILE);
  // The description names the server and its answer, from the URL without its user part.
  EXPECT_THAT(error.description, HasSubstr("127.0.0.1 answered with HTTP status 401"));
  // The loop borrows the pointers; `accepted` and `refused` keep their references and are used
  // again below.
  for (IBackgroundCopyJob* job : {accepted.get(), refused.get()}) {
    Owned<IEnumBackgroundCopyFiles> files;
    ASSERT_EQ(job->EnumFiles(files.Out()), S_OK);
    Owned<IBackgroundCopyFile> file;
    ASSERT_EQ(files->Next(1, file.Out(), nullptr), S_OK);
    LPWSTR remote = nullptr;
    ASSERT_EQ(file->GetRemoteName(&remote), S_OK);
    const std::string remote_name = TakeText(remote);
    // The path must still be there, so that the two checks after it cannot pass on an empty or
    // unrelated name.
    EXPECT_THAT(remote_name, HasSubstr("/auth/a.bin"));
    EXPECT_THAT(remote_name, Not(HasSubstr(secret)));
    EXPECT_THAT(remote_name, Not(HasSubstr(user)));
  }
  for (const std::string& text : {error.description, error.context_description}) {
    EXPECT_THAT(text, Not(HasSubstr(secret)));
    EXPECT_THAT(text, Not(HasSubstr(user)));
  }
  EXPECT_TRUE(CompleteAndRead(accepted, "accepted") == content);
  // Searches the service's state directory for both texts after one job was completed and while
  // the other is still in error.
  for (const std::string& text : {secret, user}) {
    EXPECT_THAT(StoreFilesHolding(environment_.state_home(), text), IsEmpty()) << text;
  }
  // The search would see them: the store does hold the names the secrets went with.
  EXPECT_THAT(StoreFilesHolding(environment_.state_home(), "/auth/a.bin"), Not(IsEmpty()));
  // Cancelled only after the searches, because this job's record keeps "/auth/a.bin" in the store
  // for the check just above.
  refused->Cancel();
}

TEST_F(HttpTransfer, CustomHeadersAndProxySettingsReachTheWire) {
  const std::string content = Publish("a.bin", kMebibyte, 10);
  // The host name cannot resolve, so a finished download proves that the request went through the
  // proxy. The fault server plays that proxy and serves the file itself.
  Owned<IBackgroundCopyJob> job(
      environment_.CreateJobWithFile("http://files.example.invalid/files/a.bin", Local("out")));
  ASSERT_NE(job, nullptr);
  Owned<IBackgroundCopyJobHttpOptions> options;
  ASSERT_EQ(job->QueryInterface(IID_IBackgroundCopyJobHttpOptions, options.OutUntyped()), S_OK);
  // Two headers in one string, each ended by CRLF; they must arrive as two separate fields.
  EXPECT_EQ(options->SetCustomHeaders(u"X-Quillory-Test: one\r\nX-Other: two\r\n"), S_OK);
  options.Reset();
  const std::u16string proxy = Wide("127.0.0.1:" + std::to_string(server_->http_port()));
  EXPECT_EQ(job->SetProxySettings(BG_JOB_PROXY_USAGE_OVERRIDE, proxy.c_str(), nullptr), S_OK);
  ASSERT_EQ(job->Resume(), S_OK);

  ASSERT_EQ(WaitUntilEnded(job), BG_JOB_STATE_TRANSFERRED);
  EXPECT_TRUE(CompleteAndRead(job) == content);
  const FaultServer::PathRecord record = server_->Record("/files/a.bin");
  // A client sends the whole URL as the request target to an http proxy, and just the path to an
  // origin server.
  EXPECT_EQ(record.target, "http://files.example.invalid/files/a.bin");
  EXPECT_EQ(record.Header("X-Quillory-Test"), "one");
  EXPECT_EQ(record.Header("X-Other"), "two");
}

TEST_F(HttpTransfer, SizesPastFourGibibytesReachTheInterfaces) {
  std::unique_ptr<NginxServer> nginx = NginxServer::Start(root_.path());
  ASSERT_NE(nginx, nullptr);
  // 5368709197 bytes. Cut to 32 bits this would read 1073741901, so a total that passes through a
  // narrower type anywhere shows up as a wrong number.
  const UINT64 size = 5 * kGibibyte + 77;
  {
    const int source = open(root_.Join("huge.bin").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(source, 0);
    // Sets the length without writing data, so making the file takes no 5 GiB of writes.
    ASSERT_EQ(ftruncate(source, static_cast<off_t>(size)), 0);
    close(source);
  }
  Owned<IBackgroundCopyJob> job = Resumed(nginx->Url("/huge.bin"));
  // Waits for the total and not for the end: the size is known from the reply's headers, and the
  // job is cancelled below without needing the whole body.
  EXPECT_TRUE(WaitFor([&] { return ProgressOf(job).BytesTotal == size; }));

  Owned<IEnumBackgroundCopyFiles> files;
  ASSERT_EQ(job->EnumFiles(files.Out()), S_OK);
  Owned<IBackgroundCopyFile> file;
  ASSERT_EQ(files->Next(1, file.Out(), nullptr), S_OK);
  BG_FILE_PROGRESS progress{};
  ASSERT_EQ(file->GetProgress(&progress), S_OK);
  // The file's own progress is a separate interface from the job's, so the wide value is checked
  // there too.
  EXPECT_EQ(progress.BytesTotal, size);
  file.Reset();
  files.Reset();
  EXPECT_EQ(job->Cancel(), S_OK);
}

// https with a certificate authority the system trusts: the download runs in a process of
// its own (service_download) in a private mount namespace, where the test's authority stands
// in for the system's certificate bundle.
class TrustedHttpsTransfer : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearProxyEnvironment();
    ClearCertificateEnvironment();
    // Set in this process for the download program to inherit, so that its state goes to a
    // temporary directory and not to the user's own.
    setenv("XDG_STATE_HOME", state_home_.path().c_str(), 1);
    unsetenv("XDG_RUNTIME_DIR");
    // Comes before the server, which needs the certificate that this authority issued. The
    // authority's own certificate is what Download later puts in place of the system's bundle.
    ASSERT_TRUE(MakeTestAuthority(certificates_.path(), &authority_));
    server_ =
        FaultServer::Start(root_.path(), authority_.server.certificate, authority_.server.key);
    ASSERT_NE(server_, nullptr);
  }

  // service_download's line for `url` into `local`.
  std::optional<std::string> Download(const std::string& url, const std::string& local) {
    // The result is empty when the program could not be run with private mounts, which tells a
    // machine that lacks them apart from a download that failed.
    return RunProgramWithPrivateMounts(
        {{authority_.authority_certificate, "/etc/ssl/certs/ca-certificates.crt"}},
        {QUILLORY_SERVICE_DOWNLOAD, url, local});
  }

  TemporaryDirectory root_;
  TemporaryDirectory certificates_;
  TemporaryDirectory state_home_;
  TemporaryDirectory files_;
  TestAuthority authority_;
  std::unique_ptr<FaultServer> server_;
};

TEST_F(TrustedHttpsTransfer, VerifiedServerDeliversAndDowngradeIsRefused) {
  const std::string content = Publish(root_, "a.bin", 2 * kMebibyte, 11);
  const std::string local = files_.Join("delivered");
  const std::optional<std::string> delivered = Download(server_->HttpsUrl("/files/a.bin"), local);
  // A missing system feature skips the test instead of failing it.
  if (!delivered) GTEST_SKIP() << "no private mount namespaces here";
  // The line holds the job's state, the error code and the protocol; a successful download shows
  // code zero and "-" for the protocol.
  EXPECT_EQ(*delivered, std::to_string(BG_JOB_STATE_TRANSFERRED) + " 0x00000000 -\n");
  EXPECT_TRUE(ReadFile(local) == content);

  const std::string refused = files_.Join("refused");
  // The redirect leads from https to the plain http address of the same server, where the file
  // does exist, so only the refusal can keep it from being delivered.
  const std::optional<std::string> downgraded =
      Download(server_->HttpsUrl("/redirect?to=" + server_->HttpUrl("/files/a.bin")), refused);
  // Fatal and not a skip: the first download has already shown that private mounts work here.
  ASSERT_TRUE(downgraded);
  EXPECT_EQ(*downgraded, std::to_string(BG_JOB_STATE_ERROR) + " 0x80072F7C http\n");
  EXPECT_NE(access(refused.c_str(), F_OK), 0);
  // The one request is the first, verified download. Following the redirect would have asked for
  // the same path again and made it two.
  EXPECT_EQ(server_->Record("/files/a.bin").requests, 1) << "the plain http file was fetched";
}

}  // namespace
