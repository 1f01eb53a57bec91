// Runs a piece of a test in a child process with a private mount namespace, where files of
// the test are bind-mounted over system files (the certificate bundle, the resolver's
// configuration) without touching the machine's own.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct BindMount {
  std::string source;      // a file or folder of the test
  std::string target;      // the system file it hides, or the source itself
  bool read_only = false;  // the mount refuses writes, even root's
};

// Forks; the child makes the mounts, runs `body` and hands its text back. nullopt when the
// system refuses private mount namespaces (no privilege): the caller skips its test. The
// child is a copy of a process that may have other threads: `body` must not depend on
// state that another thread may hold (a service of this process, say).
std::optional<std::string> RunWithPrivateMounts(const std::vector<BindMount>& mounts,
                                                const std::function<std::string()>& body);

// The same for a program of its own: the child makes the mounts and runs `argv` (argv[0]
// looked up on PATH); its standard output is returned, or "failed" when it did not exit 0.
std::optional<std::string> RunProgramWithPrivateMounts(const std::vector<BindMount>& mounts,
                                                       const std::vector<std::string>& argv);
