#include "service/store/store_directory.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/service/servers/test_files.h"

namespace {

class StoreDirectory : public ::testing::Test {
 protected:
  void SetUp() override { setenv("XDG_STATE_HOME", (state_.path() + "/state").c_str(), 1); }
  std::string Directory() const { return state_.path() + "/state/quillory"; }
  // PrepareStoreDirectory, with its words on a failure kept in detail_.
  HRESULT Prepare(std::string* store_file) { return PrepareStoreDirectory(store_file, &detail_); }
  // A refusal names the folder and says why.
  void ExpectRefusal(const std::string& why) {
    std::string store_file;
    EXPECT_EQ(Prepare(&store_file), E_ACCESSDENIED);
    EXPECT_TRUE(store_file.empty());
    EXPECT_NE(detail_.find(Directory() + " "), std::string::npos) << detail_;
    EXPECT_NE(detail_.find(why), std::string::npos) << detail_;
  }
  TemporaryDirectory state_;
  std::string detail_;
};

TEST_F(StoreDirectory, CreatesAPrivateDirectory) {
  std::string store_file;
  ASSERT_EQ(Prepare(&store_file), S_OK);
  EXPECT_EQ(store_file, Directory() + "/jobs.sqlite");
  EXPECT_EQ(detail_, "");
  struct stat status {};
  ASSERT_EQ(stat(Directory().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);
}

TEST_F(StoreDirectory, FallsBackToHomeForARelativeStateHome) {
  setenv("XDG_STATE_HOME", "relative/state", 1);
  setenv("HOME", state_.path().c_str(), 1);
  std::string store_file;
  ASSERT_EQ(Prepare(&store_file), S_OK);
  EXPECT_EQ(store_file, state_.path() + "/.local/state/quillory/jobs.sqlite");
}

TEST_F(StoreDirectory, RefusesADirectoryOpenToOthers) {
  std::string store_file;
  ASSERT_EQ(Prepare(&store_file), S_OK);
  for (mode_t mode : {0750, 0705, 0777}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(chmod(Directory().c_str(), mode), 0);
    ExpectRefusal("is open to other users");
  }
}

TEST_F(StoreDirectory, RefusesAnotherUsersDirectory) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the directory away";
  std::string store_file;
  ASSERT_EQ(Prepare(&store_file), S_OK);
  ASSERT_EQ(chown(Directory().c_str(), 65534, 65534), 0);
  ExpectRefusal("belongs to another user");
}

TEST_F(StoreDirectory, RefusesASymbolicLink) {
  TemporaryDirectory elsewhere;
  ASSERT_EQ(mkdir((state_.path() + "/state").c_str(), 0700), 0);
  ASSERT_EQ(chmod(elsewhere.path().c_str(), 0700), 0);
  ASSERT_EQ(symlink(elsewhere.path().c_str(), Directory().c_str()), 0);
  ExpectRefusal("is not a folder of its own");
}

TEST_F(StoreDirectory, ADirectoryThatCannotBeMadeIsNamed) {
  // A file where the state home's folder would go.
  ASSERT_TRUE(ReplaceFile(state_.path() + "/state", "not a folder"));
  std::string store_file;
  EXPECT_TRUE(FAILED(Prepare(&store_file)));
  EXPECT_TRUE(store_file.empty());
  EXPECT_NE(detail_.find(Directory() + " could not be created"),
            std::string::npos)
      << detail_;
}

TEST_F(StoreDirectory, FindsTheStoreWithoutCreatingAnything) {
  std::string store_file;
  EXPECT_EQ(FindStoreFile(&store_file, &detail_), S_FALSE);
  EXPECT_EQ(store_file, Directory() + "/jobs.sqlite");
  EXPECT_TRUE(DirectoryEntries(state_.path()).empty());
  ASSERT_EQ(Prepare(&store_file), S_OK);
  store_file.clear();
  EXPECT_EQ(FindStoreFile(&store_file, &detail_), S_OK);
  EXPECT_EQ(store_file, Directory() + "/jobs.sqlite");
  EXPECT_EQ(DirectoryEntries(Directory()), std::vector<std::string>{});
  // Refused as the store refuses it, and named so that a message can point at it.
  ASSERT_EQ(chmod(Directory().c_str(), 0755), 0);
  EXPECT_EQ(FindStoreFile(&store_file, &detail_), E_ACCESSDENIED);
  EXPECT_EQ(store_file, Directory() + "/jobs.sqlite");
}

}  // namespace
