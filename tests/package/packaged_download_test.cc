// The Quillory of the Debian package, as dpkg-deb -x leaves it, downloads from nginx as the
// built one does: the packaged program finds its libraries and does the whole job.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/e2e/download_checks.h"
#include "tests/e2e/quillory_run.h"
#include "tests/service/servers/nginx_server.h"
#include "tests/service/servers/test_files.h"

namespace {

using ::testing::ElementsAre;

TEST(PackagedQuillory, DownloadsAFileFromNginxByteForByte) {
  TemporaryDirectory served;
  const std::string content = RandomContent(3 << 20, 13);
  // The file is in place before nginx starts, so the first request can already find it.
  ASSERT_TRUE(ReplaceFile(served.Join("packaged.bin"), content));
  std::unique_ptr<NginxServer> nginx = NginxServer::Start(served.path());
  ASSERT_NE(nginx, nullptr);
  QuillorySandbox sandbox;
  const std::string local = sandbox.WorkPath("packaged.bin");

  // The last argument picks the unpacked program to run, while the sandbox and the checks are the
  // helpers shared with the end-to-end tests.
  std::unique_ptr<QuilloryRun> run =
      QuilloryRun::RunToEnd(sandbox, {nginx->Url("/packaged.bin"), local}, QUILLORY_PACKAGED_TOOL);

  ASSERT_NE(run, nullptr);
  ExpectDownloaded(*run, local, content);
  // The finished file must be the only entry: a temporary file left beside it would fail here.
  EXPECT_THAT(DirectoryEntries(sandbox.work()), ElementsAre("packaged.bin"));
}

TEST(PackagedQuilloryJobs, GetsAFileFromNginxByteForByte) {
  TemporaryDirectory served;
  const std::string content = RandomContent(1 << 20, 14);
  ASSERT_TRUE(ReplaceFile(served.Join("jobs.bin"), content));
  std::unique_ptr<NginxServer> nginx = NginxServer::Start(served.path());
  ASSERT_NE(nginx, nullptr);
  QuillorySandbox sandbox;
  const std::string local = sandbox.WorkPath("jobs.bin");

  std::unique_ptr<QuilloryRun> run = QuilloryRun::RunToEnd(
      sandbox, {"get", "--quiet", nginx->Url("/jobs.bin"), local}, QUILLORY_PACKAGED_JOBS);

  ASSERT_NE(run, nullptr);
  EXPECT_EQ(run->exit_status(), 0);
  // With --quiet not even progress may reach the error stream.
  EXPECT_THAT(run->error_lines(), testing::IsEmpty());
  // Compared inside EXPECT_TRUE so that a mismatch does not print a mebibyte of random bytes, as
  // EXPECT_EQ would.
  EXPECT_TRUE(ReadFile(local) == content);
}

// bash loads the packaged completion, and it offers the commands and the queue's job ids.
TEST(PackagedQuilloryJobs, CompletionOffersCommandsAndJobIds) {
  QuillorySandbox sandbox;
  // The job only has to stay in the queue while bash asks for ids; its source need not exist.
  std::unique_ptr<QuilloryRun> add = QuilloryRun::RunToEnd(
      sandbox, {"add", "--name", "held", "file:///nonexistent/x", sandbox.WorkPath("x")},
      QUILLORY_PACKAGED_JOBS);
  ASSERT_NE(add, nullptr);
  ASSERT_EQ(add->output_lines().size(), 1u);
  // The one line printed starts with the braced id, so this skips the brace and takes the eight
  // digits after it.
  const std::string short_id = add->output_lines()[0].substr(1, 8);
  // The function `complete` is defined after the script is sourced because it hides bash's builtin
  // of that name. It splits its first argument into COMP_WORDS, and its second is the index of the
  // word being completed. In the call for "cancel " index 2 lies past the last word, so the word
  // is empty and every job id fits.
  const std::string script = std::string("source '") + QUILLORY_PACKAGED_COMPLETION +
                             "'; complete(){ local IFS=' '; COMP_WORDS=($1); COMP_CWORD=$2; "
                             "COMPREPLY=(); _quillory_jobs; echo \"${COMPREPLY[*]}\"; }; "
                             "complete '" QUILLORY_PACKAGED_JOBS
                             " ca' 1; "
                             "complete '" QUILLORY_PACKAGED_JOBS
                             " cancel ' 2; "
                             "complete '" QUILLORY_PACKAGED_JOBS " list --w' 2";

  std::unique_ptr<QuilloryRun> bash = QuilloryRun::RunToEnd(sandbox, {"-c", script}, "/bin/bash");

  ASSERT_NE(bash, nullptr);
  // One line for each of the three calls. The second can be a single id because the sandbox's
  // queue holds just the one job.
  EXPECT_THAT(bash->output_lines(), ElementsAre("cancel", short_id, "--wide"))
      << testing::PrintToString(bash->error_lines());
  // Takes the job out of the queue again; the eight digits serve as a unique prefix.
  QuilloryRun::RunToEnd(sandbox, {"cancel", short_id}, QUILLORY_PACKAGED_JOBS);
}

}  // namespace
