// The first download, end to end: the built program against real servers on loopback, each
// test with its own queue, servers and ports.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/download_checks.h"
#include "tests/e2e/output_lines.h"
#include "tests/e2e/quillory_run.h"
#include "tests/service/servers/fault_server.h"
#include "tests/service/servers/nginx_server.h"
#include "tests/service/servers/test_files.h"

namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

unsigned long long Number(const std::string& digits) { return std::stoull(digits); }

class DownloadTest : public ::testing::Test {
 protected:
  // Puts `content` where the servers serve it from, as `name`.
  std::string Serve(const std::string& name, const std::string& content) {
    EXPECT_TRUE(ReplaceFile(served_.Join(name), content));
    return content;
  }
  const std::string& served_directory() const { return served_.path(); }

  QuillorySandbox sandbox;

 private:
  TemporaryDirectory served_;
};

TEST_F(DownloadTest, FirstDownloadOverHttpIsByteIdentical) {
  const std::string content = Serve("first.bin", RandomContent(3 << 20, 1));
  std::unique_ptr<NginxServer> nginx = NginxServer::Start(served_directory());
  ASSERT_NE(nginx, nullptr);
  const std::string local = sandbox.WorkPath("first.bin");

  std::unique_ptr<QuilloryRun> run =
      QuilloryRun::RunToEnd(sandbox, {nginx->Url("/first.bin"), local});

  ExpectDownloaded(*run, local, content);
  // Nothing of the transfer is left beside the file.
  EXPECT_THAT(DirectoryEntries(sandbox.work()), ElementsAre("first.bin"));
}

TEST_F(DownloadTest, FirstDownloadOfAFileUrlIsByteIdentical) {
  const std::string content = Serve("local.bin", RandomContent(700000, 2));
  const std::string local = sandbox.WorkPath("copy.bin");

  std::unique_ptr<QuilloryRun> run =
      QuilloryRun::RunToEnd(sandbox, {"file://" + served_directory() + "/local.bin", local});

  ExpectDownloaded(*run, local, content);
}

TEST_F(DownloadTest, RateLimitedBodyShowsItsProgress) {
  // About six seconds at this rate: at least two polls see the transfer under way.
  const std::string content = Serve("slow.bin", RandomContent(600000, 3));
  std::unique_ptr<FaultServer> server = FaultServer::Start(served_directory());
  ASSERT_NE(server, nullptr);
  const std::string local = sandbox.WorkPath("slow.bin");

  std::unique_ptr<QuilloryRun> run =
      QuilloryRun::RunToEnd(sandbox, {server->HttpUrl("/files/slow.bin?rate=100000"), local});

  DownloadTranscript transcript = ExpectDownloaded(*run, local, content);
  unsigned long long previous = 0;
  int progress_lines = 0;
  for (const OutputLine& poll : transcript.polls) {
    if (poll.kind != LineKind::kProgress) continue;
    ++progress_lines;
    EXPECT_THAT(poll.fields, ElementsAre("Transferring", "1", "1", testing::_, "600000"))
        << poll.text;
    EXPECT_GE(Number(poll.fields[3]), previous) << poll.text;
    EXPECT_LE(Number(poll.fields[3]), 600000u) << poll.text;
    previous = Number(poll.fields[3]);
  }
  EXPECT_GE(progress_lines, 1);
}

TEST_F(DownloadTest, SlowChunkedBodyShowsBytesOfUnknown) {
  const std::string content = Serve("chunked.bin", RandomContent(400000, 4));
  std::unique_ptr<FaultServer> server = FaultServer::Start(served_directory());
  ASSERT_NE(server, nullptr);
  const std::string local = sandbox.WorkPath("chunked.bin");

  std::unique_ptr<QuilloryRun> run = QuilloryRun::RunToEnd(
      sandbox, {server->HttpUrl("/files/chunked.bin?chunked=1&rate=80000"), local});

  DownloadTranscript transcript = ExpectDownloaded(*run, local, content);
  int unknown_lines = 0;
  for (const OutputLine& poll : transcript.polls) {
    if (poll.kind == LineKind::kProgress && poll.fields[4] == "Unknown") ++unknown_lines;
  }
  EXPECT_GE(unknown_lines, 1);
}

TEST_F(DownloadTest, NotFoundGivesErrorLinesEachFollowedByAResume) {
  std::unique_ptr<NginxServer> nginx = NginxServer::Start(served_directory());
  ASSERT_NE(nginx, nullptr);
  std::unique_ptr<QuilloryRun> run =
      QuilloryRun::Start(sandbox, {nginx->Url("/missing.bin"), sandbox.WorkPath("missing.bin")});
  ASSERT_NE(run, nullptr);

  // The job stays in error, resumed on every poll, until it is stopped from outside.
  int error_lines = 0;
  EXPECT_TRUE(run->WaitForOutputLine([&](const std::string& line) {
    std::optional<OutputLine> parsed = ParseOutputLine(line);
    return parsed && parsed->kind == LineKind::kError && ++error_lines == 3;
  }));
  run->Kill();

  DownloadTranscript transcript;
  EXPECT_TRUE(ParseDownloadTranscript(run->output_lines(), DownloadEnding::kKilled, &transcript));
  EXPECT_THAT(run->error_lines(), IsEmpty());
  int seen = 0;
  for (const OutputLine& poll : transcript.polls) {
    if (poll.kind != LineKind::kError) continue;
    ++seen;
    EXPECT_EQ(poll.fields[0], "Error") << poll.text;
    // The code's text, then the server's answer.
    EXPECT_THAT(poll.fields[1], HasSubstr("answered with HTTP status 404 (Not Found)."))
        << poll.text;
    EXPECT_NE(poll.fields[2], "") << "no context: " << poll.text;
    EXPECT_EQ(poll.fields[3], "http") << poll.text;
  }
  EXPECT_GE(seen, 3);
  // The job is still in the queue, so its temporary file may be; the destination is not.
  EXPECT_THAT(DirectoryEntries(sandbox.work()), Not(Contains("missing.bin")));
}

TEST_F(DownloadTest, DroppedConnectionIsRecovered) {
  const std::string content = Serve("dropped.bin", RandomContent(1 << 20, 5));
  std::unique_ptr<FaultServer> server = FaultServer::Start(served_directory());
  ASSERT_NE(server, nullptr);
  const std::string local = sandbox.WorkPath("dropped.bin");

  std::unique_ptr<QuilloryRun> run = QuilloryRun::RunToEnd(
      sandbox, {server->HttpUrl("/files/dropped.bin?drop_after=300000&rate=200000"), local});

  DownloadTranscript transcript = ExpectDownloaded(*run, local, content);
  const FaultServer::PathRecord record = server->Record("/files/dropped.bin");
  EXPECT_GE(record.requests, 2);
  // Went on from where the connection dropped rather than from the start.
  EXPECT_TRUE(record.HasHeader("Range"));
  EXPECT_LT(record.body_bytes, 2u * content.size());
}

// Input refused when the file is added: one line on standard error that says which of the
// two was refused and why, status 1, standard output exactly up to "Adding file to download",
// no file made and no job left behind.
struct RefusedCase {
  const char* claim;
  std::string url;    // "{file}" stands for a file:// URL of a served file
  std::string local;  // relative to the working directory
  std::string what;   // the line's words before the code
  std::string code;
  std::string says;  // the service's text, or a part of it
};

const char kAddFileFailed[] = "Failed to add the file to the download job";

void PrintTo(const RefusedCase& refused, std::ostream* out) { *out << refused.claim; }

class RefusedFileTest : public DownloadTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedFileTest, FailsAtAddFileAndTheNextRunDownloads) {
  const std::string content = Serve("next.bin", RandomContent(5000, 6));
  const std::string file_url = "file://" + served_directory() + "/next.bin";
  std::string url = GetParam().url;
  if (url == "{file}") url = file_url;

  std::unique_ptr<QuilloryRun> refused = QuilloryRun::RunToEnd(sandbox, {url, GetParam().local});

  EXPECT_EQ(refused->exit_status(), 1);
  EXPECT_THAT(
      refused->output_lines(),
      ElementsAre("Initializing BITS Manager", "Enumerating BITS jobs",
                  "Creating Job with display name \"BITS Sample Job\"", "Adding file to download"));
  ASSERT_EQ(refused->error_lines().size(), 1u);
  std::optional<FailureLine> failure = ParseFailureLine(refused->error_lines()[0]);
  ASSERT_TRUE(failure) << refused->error_lines()[0];
  EXPECT_EQ(failure->what, GetParam().what);
  EXPECT_EQ(failure->code, GetParam().code);
  EXPECT_THAT(failure->text, HasSubstr(GetParam().says));
  EXPECT_THAT(DirectoryEntries(sandbox.WorkPath("")), IsEmpty());

  // The refused job was cancelled, so this run finds an empty queue and downloads.
  std::unique_ptr<QuilloryRun> next = QuilloryRun::RunToEnd(sandbox, {file_url, "next.bin"});
  ExpectDownloaded(*next, sandbox.WorkPath("next.bin"), content);
}

INSTANTIATE_TEST_SUITE_P(
    Download, RefusedFileTest,
    ::testing::Values(
        RefusedCase{"UnsupportedScheme", "gopher://127.0.0.1/next.bin", "x.bin", kAddFileFailed,
                    "80070057",
                    "The URL was refused: its scheme \"gopher\" is none of http, https and "
                    "file."},
        RefusedCase{"MalformedUrl", "http://[127.0.0.1/next.bin", "x.bin", kAddFileFailed,
                    "80070057", "The URL was refused: it is not a well-formed URL"},
        RefusedCase{"MissingDirectory", "{file}", "no-such-directory/x.bin", kAddFileFailed,
                    "80070057",
                    "The local file name was refused: the folder no-such-directory does not "
                    "exist."},
        RefusedCase{"NameLongerThanTheFileSystemTakes", "{file}", std::string(256, 'n'),
                    kAddFileFailed, "80070057",
                    "The local file name was refused: its last part is 256 bytes long"},
        RefusedCase{"NameOfAFolder", "{file}", "..", kAddFileFailed, "80070057",
                    "The local file name was refused: it ends in \"..\", so it names a folder."},
        RefusedCase{"LocalNameNotUtf8", "{file}", "caf\xE9.bin",
                    std::string(kAddFileFailed) + ": the local file name is not valid UTF-8 text",
                    "80070459", "cannot be converted without being changed"},
        RefusedCase{"UrlNotUtf8", "http://127.0.0.1/caf\xE9.bin", "x.bin",
                    std::string(kAddFileFailed) + ": the URL is not valid UTF-8 text", "80070459",
                    "cannot be converted without being changed"}),
    [](const ::testing::TestParamInfo<RefusedCase>& param_info) { return param_info.param.claim; });

// A first attempt that the server refuses and a second that it serves: every move to Error
// or Transferred is told once, whatever states the job passed through in between.
struct FirstAttemptCase {
  const char* claim;
  int status;
  // A 404 puts the job in Error, which is told; a 503 only in Transient Error, which is not.
  int job_errors;
};

void PrintTo(const FirstAttemptCase& refused, std::ostream* out) { *out << refused.claim; }

class FirstAttemptRefusedTest : public DownloadTest,
                                public ::testing::WithParamInterface<FirstAttemptCase> {};

TEST_P(FirstAttemptRefusedTest, EachEventIsToldOnce) {
  const std::string content = Serve("late.bin", RandomContent(200000, 8));
  std::unique_ptr<FaultServer> server = FaultServer::Start(served_directory());
  ASSERT_NE(server, nullptr);
  const std::string local = sandbox.WorkPath("late.bin");

  std::unique_ptr<QuilloryRun> run = QuilloryRun::RunToEnd(
      sandbox,
      {server->HttpUrl("/files/late.bin?status=" + std::to_string(GetParam().status)), local});

  DownloadTranscript transcript = ExpectDownloaded(*run, local, content);
  EXPECT_EQ(server->Record("/files/late.bin").requests, 2);
  std::map<LineKind, int> told;
  for (const OutputLine& line : transcript.notifications) ++told[line.kind];
  EXPECT_EQ(told[LineKind::kOnJobError], GetParam().job_errors);
  EXPECT_EQ(told[LineKind::kOnTransferred], 1);
  // Modifications are coalesced, so their number depends on timing; there is at least the
  // resume's.
  EXPECT_GE(told[LineKind::kOnJobModification], 1);
}

INSTANTIATE_TEST_SUITE_P(Download, FirstAttemptRefusedTest,
                         ::testing::Values(FirstAttemptCase{"NotFound", 404, 1},
                                           FirstAttemptCase{"ServiceUnavailable", 503, 0}),
                         [](const ::testing::TestParamInfo<FirstAttemptCase>& param_info) {
                           return param_info.param.claim;
                         });

TEST_F(DownloadTest, NonAsciiLocalNameIsCreatedByteExactly) {
  const std::string content = Serve("plain.bin", RandomContent(20000, 7));
  std::unique_ptr<NginxServer> nginx = NginxServer::Start(served_directory());
  ASSERT_NE(nginx, nullptr);
  // UTF-8 of Latin, CJK and a character outside the basic plane; relative, so that it is
  // resolved against the run's working directory.
  const std::string directory =
      "donn\xC3\xA9"
      "es";
  const std::string name = "Z\xC3\xBCrich \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x93\xA6.bin";
  ASSERT_EQ(mkdir(sandbox.WorkPath(directory).c_str(), 0700), 0);

  std::unique_ptr<QuilloryRun> run =
      QuilloryRun::RunToEnd(sandbox, {nginx->Url("/plain.bin"), directory + "/" + name});

  ExpectDownloaded(*run, sandbox.WorkPath(directory + "/" + name), content);
  EXPECT_THAT(DirectoryEntries(sandbox.WorkPath(directory)), ElementsAre(name));
}

}  // namespace
