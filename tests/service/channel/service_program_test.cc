/*
 * Checks where the service's program is looked for: beside the running executable when the
 * variable is unset or empty, and at the variable's value when that is an absolute path. A
 * relative value is an error with an explanation. The tests change the environment of the whole
 * test process, so each holds a SavedVariable for what it changes.
 */
#include "service/channel/service_program.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/service/servers/test_files.h"

namespace {

// Restores an environment variable that a test changes.
class SavedVariable {
 public:
  // The value is copied because a later setenv may invalidate the pointer that getenv gave. set_
  // tells an unset variable from an empty one, which saved_ alone cannot.
  explicit SavedVariable(const char* name) : name_(name) {
    const char* value = getenv(name);
    if (value != nullptr) saved_ = value;
    set_ = value != nullptr;
  }
  ~SavedVariable() {
    if (set_) {
      setenv(name_, saved_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Not copied: the name must outlive this object, as a string literal does.
  const char* name_;
  std::string saved_;
  bool set_ = false;
};

TEST(FindServiceProgram, LooksBesideTheRunningProgramAndNeverOnPath) {
  SavedVariable program_variable(kServiceProgramVariable);
  SavedVariable path_variable("PATH");
  TemporaryDirectory planted;
  // A runnable file of the right name in the only PATH directory: a search on PATH would find this
  // one and fail the comparison below.
  ASSERT_TRUE(ReplaceFile(planted.Join(kServiceProgramName), "#!/bin/sh\n"));
  ASSERT_EQ(chmod(planted.Join(kServiceProgramName).c_str(), 0755), 0);
  setenv("PATH", planted.path().c_str(), 1);
  const std::string beside =
      (std::filesystem::read_symlink("/proc/self/exe").parent_path() / kServiceProgramName)
          .string();
  // The cast gives both elements one type; a bare nullptr beside a literal would not compile here.
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    if (value == nullptr) {
      unsetenv(kServiceProgramVariable);
    } else {
      setenv(kServiceProgramVariable, value, 1);
    }
    // Stale text in both strings shows that success replaces the program and clears the
    // explanation.
    std::string program = "old";
    std::string why = "old";
    EXPECT_EQ(FindServiceProgram(&program, &why), S_OK);
    EXPECT_EQ(program, beside);
    EXPECT_TRUE(why.empty()) << why;
  }
}

TEST(FindServiceProgram, TakesAnAbsolutePathFromTheEnvironmentOnly) {
  SavedVariable program_variable(kServiceProgramVariable);
  setenv(kServiceProgramVariable, "/opt/quillory/libexec/quillory-service", 1);
  std::string program;
  std::string why;
  EXPECT_EQ(FindServiceProgram(&program, &why), S_OK);
  EXPECT_EQ(program, "/opt/quillory/libexec/quillory-service");

  // The program still holds the path from the call above, so the check for empty shows that a
  // failure clears it.
  setenv(kServiceProgramVariable, "quillory-service", 1);
  EXPECT_EQ(FindServiceProgram(&program, &why), E_INVALIDARG);
  EXPECT_TRUE(program.empty());
  EXPECT_NE(why.find("QUILLORY_SERVICE_PROGRAM must be an absolute path, not \"quillory-service\""),
            std::string::npos)
      << why;
}

}  // namespace
