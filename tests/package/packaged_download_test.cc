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
  ASSERT_TRUE(ReplaceFile(served.Join("packaged.bin"), content));
  std::unique_ptr<NginxServer> nginx = NginxServer::Start(served.path());
  ASSERT_NE(nginx, nullptr);
  QuillorySandbox sandbox;
  const std::string local = sandbox.WorkPath("packaged.bin");

  std::unique_ptr<QuilloryRun> run =
      QuilloryRun::RunToEnd(sandbox, {nginx->Url("/packaged.bin"), local}, QUILLORY_PACKAGED_TOOL);

  ASSERT_NE(run, nullptr);
  ExpectDownloaded(*run, local, content);
  EXPECT_THAT(DirectoryEntries(sandbox.work()), ElementsAre("packaged.bin"));
}

}  // namespace
