/*
 * Bind-mounts a test's files in a namespace child and returns the text that child sends back. Both
 * public functions go through Fork, which makes the mounts as the `prepare` step. They differ in
 * what runs next: a callback whose string is written to the channel, or a program whose standard
 * output is the channel.
 */
#include "tests/service/servers/private_mounts.h"

#include <sys/mount.h>
#include <unistd.h>

#include <vector>

#include "tests/service/servers/namespace_child.h"

namespace {

// Forks a child that makes the mounts and then runs `in_child` with the write end of the
// channel; returns what came through the channel, nullopt when the mounts could not be made.
std::optional<std::string> Fork(const std::vector<BindMount>& mounts,
                                const std::function<void(int channel)>& in_child) {
  const NamespaceChildEnd end = RunInNamespaceChild(
      [&] {
        for (const BindMount& bind : mounts) {
          // The kernel ignores MS_RDONLY on the first bind, so a read-only mount takes a second,
          // remounting call.
          if (mount(bind.source.c_str(), bind.target.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
              (bind.read_only && mount(nullptr, bind.target.c_str(), nullptr,
                                       MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)) {
            return false;
          }
        }
        return true;
      },
      in_child);
  if (end.kind == NamespaceChildEnd::Kind::kUnsupported) return std::nullopt;
  // Any text from a child that was signalled or exited non-zero is dropped for "failed".
  if (end.kind != NamespaceChildEnd::Kind::kExited || end.status != 0) return "failed";
  return end.text;
}

}  // namespace

std::optional<std::string> RunWithPrivateMounts(const std::vector<BindMount>& mounts,
                                                const std::function<std::string()>& body) {
  return Fork(mounts, [&](int channel) {
    WriteAll(channel, body());
    close(channel);
  });
}

std::optional<std::string> RunProgramWithPrivateMounts(const std::vector<BindMount>& mounts,
                                                       const std::vector<std::string>& argv) {
  return Fork(mounts, [&](int channel) {
    std::vector<char*> arguments;
    for (const std::string& argument : argv) {
      arguments.push_back(const_cast<char*>(argument.c_str()));
    }
    arguments.push_back(nullptr);
    // The copy made by dup2 is not close-on-exec, so standard output stays open across execvp.
    if (dup2(channel, STDOUT_FILENO) < 0) _exit(1);
    close(channel);
    execvp(arguments[0], arguments.data());
    // Reached only when execvp fails; Fork turns the status 1 into "failed".
    _exit(1);
  });
}
