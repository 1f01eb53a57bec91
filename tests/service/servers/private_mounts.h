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
  std::string source;  // a file of the test
  std::string target;  // the system file it hides
};

// Forks; the child makes the mounts, runs `body` and hands its text back. nullopt when the
// system refuses private mount namespaces (no privilege): the caller skips its test.
std::optional<std::string> RunWithPrivateMounts(const std::vector<BindMount>& mounts,
                                                const std::function<std::string()>& body);
