// Each store has a socket of its own in a runtime directory that stores share, and finds the
// same one however its folder is reached.
#include "service/channel/service_socket_name.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "tests/service/daemon/daemon_test_support.h"

namespace {

using ::testing::MatchesRegex;

using ServiceSocketNameTest = DaemonTest;

// Opens the state directory anew on each call, so that it follows the environment as the test has
// set it by then. The checks are EXPECT since ASSERT cannot be used in a function that returns a
// value; when the directory does not open, the name stays empty.
std::string NameOfTheStateDirectory() {
  std::unique_ptr<PrivateDirectory> state;
  std::string name;
  EXPECT_EQ(PrivateDirectory::OpenState(&state), S_OK);
  if (state != nullptr) {
    EXPECT_EQ(ServiceSocketNameOf(*state, &name), S_OK);
  }
  return name;
}

TEST_F(ServiceSocketNameTest, IsShortAndOfItsStoreAlone) {
  const std::string first = NameOfTheStateDirectory();
  // 8 + 16 + 7 = 31 characters however long the store's path is, which matters because a Unix
  // socket's address has room for only about a hundred bytes of path.
  EXPECT_THAT(first, MatchesRegex("service-[0-9a-f]{16}\\.socket"));
  EXPECT_EQ(NameOfTheStateDirectory(), first) << "not stable";
  setenv("XDG_STATE_HOME", root_.Join("other-state").c_str(), 1);
  EXPECT_NE(NameOfTheStateDirectory(), first);
}

TEST_F(ServiceSocketNameTest, IsTheSameThroughALinkToTheStore) {
  const std::string direct = NameOfTheStateDirectory();
  // The two paths differ as text but lead to one directory, so equal names mean that the link was
  // resolved before the name was made.
  ASSERT_EQ(symlink(root_.Join("state").c_str(), root_.Join("linked").c_str()), 0);
  setenv("XDG_STATE_HOME", root_.Join("linked").c_str(), 1);
  EXPECT_EQ(NameOfTheStateDirectory(), direct);
}

TEST_F(ServiceSocketNameTest, IsFixedForTheUsersDefaultStoreHoweverItIsFound) {
  const std::string home = root_.Join("home");
  ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((home + "/.local").c_str(), 0700), 0);
  // A link may be made before its target: the state folder under .local does not exist at this
  // point. The cases that name that folder directly come before the one that goes through the
  // link.
  ASSERT_EQ(symlink((home + "/.local/state").c_str(), root_.Join("state-link").c_str()), 0);
  // A copy, because the setenv below may invalidate what getenv returned.
  const std::string saved_home = getenv("HOME") != nullptr ? getenv("HOME") : "";
  setenv("HOME", home.c_str(), 1);
  // HOME and ROOT at the start of a path stand for directories that are known only at run time;
  // the loop fills them in.
  const struct {
    const char* state_home;  // null: unset
    const char* name;        // null: the store's digest name
  } cases[] = {
      {nullptr, "service.socket"},
      {"HOME/.local/state", "service.socket"},
      {"HOME/.local/state/", "service.socket"},
      {"ROOT/state-link", "service.socket"},
      {"ROOT/state", nullptr},
  };
  for (const auto& store : cases) {
    // The text for null only labels the trace; a std::string cannot be made from a null pointer.
    std::string state_home = store.state_home != nullptr ? store.state_home : "(unset)";
    SCOPED_TRACE(state_home);
    if (store.state_home == nullptr) {
      unsetenv("XDG_STATE_HOME");
    } else {
      // Searching from position 0 matches at the start only: "HOME/.local/state/" becomes the home
      // path followed by "/.local/state/", with the final slash kept for the case that tests it.
      if (state_home.rfind("HOME", 0) == 0) state_home.replace(0, 4, home);
      if (state_home.rfind("ROOT", 0) == 0) state_home.replace(0, 4, root_.path());
      setenv("XDG_STATE_HOME", state_home.c_str(), 1);
    }
    const std::string name = NameOfTheStateDirectory();
    if (store.name != nullptr) {
      EXPECT_EQ(name, store.name);
    } else {
      EXPECT_THAT(name, MatchesRegex("service-[0-9a-f]{16}\\.socket"));
    }
  }
  setenv("HOME", saved_home.c_str(), 1);
}

TEST(ServiceSocketName, DependsOnEveryByteOfThePath) {
  const std::string names[] = {ServiceSocketName("/home/a/.local/state/quillory"),
                               ServiceSocketName("/home/b/.local/state/quillory"),
                               ServiceSocketName("/home/a/.local/state/quillorz"),
                               ServiceSocketName("")};
  // Compares each pair once, six for four names. The first path differs from the second by a byte
  // in the middle and from the third by its last byte.
  for (std::size_t i = 0; i < std::size(names); ++i) {
    for (std::size_t j = i + 1; j < std::size(names); ++j) EXPECT_NE(names[i], names[j]);
  }
}

}  // namespace
