#include "service/channel/private_directory.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "tests/service/daemon/daemon_test_support.h"

namespace {

using PrivateDirectoryTest = DaemonTest;

TEST_F(PrivateDirectoryTest, RuntimeIsCreatedPrivateUnderXdgRuntimeDir) {
  std::unique_ptr<PrivateDirectory> runtime;
  ASSERT_EQ(PrivateDirectory::OpenRuntime(&runtime), S_OK);
  EXPECT_EQ(runtime->path(), RuntimeDirectory());
  struct stat status {};
  ASSERT_EQ(stat(RuntimeDirectory().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);
}

TEST_F(PrivateDirectoryTest, RuntimeIsTheStateDirectoryWithoutAnAbsoluteXdgRuntimeDir) {
  for (const char* value : {static_cast<const char*>(nullptr), "", "relative/run"}) {
    if (value == nullptr) {
      unsetenv("XDG_RUNTIME_DIR");
    } else {
      setenv("XDG_RUNTIME_DIR", value, 1);
    }
    std::unique_ptr<PrivateDirectory> runtime;
    ASSERT_EQ(PrivateDirectory::OpenRuntime(&runtime), S_OK) << (value ? value : "unset");
    EXPECT_EQ(runtime->path(), StateDirectory());
  }
}

TEST_F(PrivateDirectoryTest, RuntimeFailsWhenXdgRuntimeDirIsMissing) {
  setenv("XDG_RUNTIME_DIR", root_.Join("gone").c_str(), 1);
  std::unique_ptr<PrivateDirectory> runtime;
  EXPECT_EQ(PrivateDirectory::OpenRuntime(&runtime), HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND));
  EXPECT_EQ(runtime, nullptr);
}

TEST_F(PrivateDirectoryTest, RefusesWhatTheStoreDirectoryRefuses) {
  const std::string path = RuntimeDirectory();
  const struct {
    const char* what;
    std::function<bool()> make;
  } cases[] = {
      {"open to group",
       [&] { return mkdir(path.c_str(), 0700) == 0 && chmod(path.c_str(), 0750) == 0; }},
      {"open to others",
       [&] { return mkdir(path.c_str(), 0700) == 0 && chmod(path.c_str(), 0701) == 0; }},
      {"a symbolic link",
       [&] {
         return mkdir(root_.Join("elsewhere").c_str(), 0700) == 0 &&
                symlink(root_.Join("elsewhere").c_str(), path.c_str()) == 0;
       }},
      {"a file", [&] { return ReplaceFile(path, "x") && chmod(path.c_str(), 0600) == 0; }},
      {"another user's",
       [&] {
         return geteuid() == 0 && mkdir(path.c_str(), 0700) == 0 &&
                chown(path.c_str(), 65534, 65534) == 0;
       }},
  };
  for (const auto& refused : cases) {
    SCOPED_TRACE(refused.what);
    std::filesystem::remove_all(path);
    std::filesystem::remove_all(root_.Join("elsewhere"));
    if (!refused.make()) {
      ASSERT_STREQ(refused.what, "another user's") << "could not make the case";
      continue;  // needs root to give the directory away
    }
    std::unique_ptr<PrivateDirectory> runtime;
    EXPECT_EQ(PrivateDirectory::OpenRuntime(&runtime), E_ACCESSDENIED);
    EXPECT_EQ(runtime, nullptr);
  }
}

TEST_F(PrivateDirectoryTest, ARuntimeParentWhereOthersCouldMoveTheFolderGivesTheStateDirectory) {
  const std::string parent = root_.Join("run");
  const uid_t self = geteuid();
  const struct {
    const char* what;
    mode_t mode;
    uid_t owner;
    const char* note;  // empty: the runtime directory is used
  } cases[] = {
      {"private", 0700, self, ""},
      {"open to all, sticky", 01777, self, ""},
      {"root's, sticky, open to all", 01777, 0, ""},
      {"open to all", 0777, self, "is open to other users without the sticky bit"},
      {"writable by its group", 0770, self, "is open to other users without the sticky bit"},
      {"another user's", 0700, 65534, "belongs to another user"},
  };
  for (const auto& parent_case : cases) {
    SCOPED_TRACE(parent_case.what);
    if (parent_case.owner != self && self != 0) continue;  // only root gives a folder away
    ASSERT_EQ(chown(parent.c_str(), parent_case.owner, static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(chmod(parent.c_str(), parent_case.mode), 0);
    std::unique_ptr<PrivateDirectory> runtime;
    std::string note;
    ASSERT_EQ(PrivateDirectory::OpenRuntime(&runtime, nullptr, &note), S_OK);
    if (parent_case.note[0] == '\0') {
      EXPECT_EQ(runtime->path(), RuntimeDirectory());
      EXPECT_EQ(note, "");
    } else {
      EXPECT_EQ(runtime->path(), StateDirectory());
      EXPECT_NE(note.find("XDG_RUNTIME_DIR " + parent + " " + parent_case.note), std::string::npos)
          << note;
      EXPECT_NE(note.find("the service's socket is in the state folder"), std::string::npos)
          << note;
    }
  }
  ASSERT_EQ(chown(parent.c_str(), self, static_cast<gid_t>(-1)), 0);
}

TEST_F(PrivateDirectoryTest, EntryPathsReachTheDirectoryAtAnyDepth) {
  std::string deep = root_.Join("run");
  while (deep.size() < 300) deep += "/" + std::string(50, 'd');
  ASSERT_TRUE(std::filesystem::create_directories(deep));
  std::unique_ptr<PrivateDirectory> directory;
  ASSERT_EQ(PrivateDirectory::Open(deep + "/quillory", &directory), S_OK);
  const std::string entry = directory->EntryPath("entry");
  EXPECT_LT(entry.size(), 108u);
  ASSERT_TRUE(ReplaceFile(entry, "content"));
  EXPECT_EQ(ReadFile(deep + "/quillory/entry"), "content");
}

}  // namespace
