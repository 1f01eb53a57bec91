/*
 * Writes through a ServiceLog into a state directory of the test's own and reads the files back.
 * The first test writes far more than two files may hold, then joins the previous and the current
 * file and checks that they form one unbroken tail of what was written. The second checks the
 * layout of a single stamped line. Both open the state directory first, as the log is made inside
 * it.
 */
#include "service/channel/service_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include "tests/service/daemon/daemon_test_support.h"

namespace {

using ServiceLogTest = DaemonTest;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST_F(ServiceLogTest, KeepsTheNewestLinesInTwoFilesOfBoundedSize) {
  constexpr std::size_t kMaxBytes = 1000;
  std::unique_ptr<PrivateDirectory> state;
  ASSERT_EQ(PrivateDirectory::OpenState(&state), S_OK);
  // A log left by an earlier service counts towards the bound.
  ASSERT_TRUE(ReplaceFile(StateDirectory() + "/service.log", std::string(900, 'x') + "\n"));
  std::unique_ptr<ServiceLog> log;
  ASSERT_EQ(ServiceLog::ToFile(*state, "service.log", kMaxBytes, &log), S_OK);
  // With a 24-character stamp, a space and a newline, these lines take 32 to 34 bytes each, 6690
  // in all. Two files of 1000 bytes cannot hold that, so old lines have to go.
  for (int i = 0; i < 200; ++i) log->Write("line " + std::to_string(i));

  const std::string current = ReadFile(StateDirectory() + "/service.log");
  const std::string previous = ReadFile(StateDirectory() + "/service.log.1");
  EXPECT_LE(current.size(), kMaxBytes);
  EXPECT_LE(previous.size(), kMaxBytes);
  EXPECT_GT(current.size() + previous.size(), kMaxBytes);
  EXPECT_FALSE(std::filesystem::exists(StateDirectory() + "/service.log.2"));
  // Both files together hold the newest lines, in order, ending with the last one written.
  std::vector<std::string> lines = Lines(previous);
  for (const std::string& line : Lines(current)) lines.push_back(line);
  ASSERT_FALSE(lines.empty());
  const int first = 200 - static_cast<int>(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string expected = " line " + std::to_string(first + static_cast<int>(i));
    ASSERT_TRUE(lines[i].ends_with(expected)) << lines[i];
  }
  struct stat status {};
  ASSERT_EQ(stat((StateDirectory() + "/service.log").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST_F(ServiceLogTest, StampsEachLineWithTheUtcTime) {
  std::unique_ptr<PrivateDirectory> state;
  ASSERT_EQ(PrivateDirectory::OpenState(&state), S_OK);
  std::unique_ptr<ServiceLog> log;
  ASSERT_EQ(ServiceLog::ToFile(*state, "service.log", kServiceLogMaxBytes, &log), S_OK);
  log->Write("started");
  const std::string text = LogText();
  // 2026-12-22T10:09:23.123Z started
  ASSERT_EQ(text.size(), 24u + 1 + 7 + 1) << text;
  // The 33 characters are 24 of stamp, a space, 7 of text and a newline. Index 10 follows the
  // ten-character date, and index 23 is the stamp's last character.
  EXPECT_EQ(text[10], 'T');
  EXPECT_EQ(text.substr(23), "Z started\n");
}

}  // namespace
