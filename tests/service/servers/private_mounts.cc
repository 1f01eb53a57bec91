#include "tests/service/servers/private_mounts.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace {

// The child's exit status when the namespace or a mount cannot be made.
constexpr int kUnsupported = 77;

void WriteAll(int fd, const std::string& text) {
  size_t written = 0;
  while (written < text.size()) {
    const ssize_t result = write(fd, text.data() + written, text.size() - written);
    if (result < 0 && errno == EINTR) continue;
    if (result <= 0) return;
    written += static_cast<size_t>(result);
  }
}

// Forks a child that makes the mounts and then runs `in_child` with the write end of the
// channel; returns what came through the channel, nullopt when the mounts could not be made.
std::optional<std::string> Fork(const std::vector<BindMount>& mounts,
                                const std::function<void(int channel)>& in_child) {
  int channel[2];
  if (pipe(channel) != 0) return std::nullopt;
  const pid_t child = fork();
  if (child < 0) {
    close(channel[0]);
    close(channel[1]);
    return std::nullopt;
  }
  if (child == 0) {
    close(channel[0]);
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr)) {
      _exit(kUnsupported);
    }
    for (const BindMount& bind : mounts) {
      if (mount(bind.source.c_str(), bind.target.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
          (bind.read_only && mount(nullptr, bind.target.c_str(), nullptr,
                                   MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)) {
        _exit(kUnsupported);
      }
    }
    in_child(channel[1]);
    _exit(0);
  }
  close(channel[1]);
  std::string text;
  char chunk[4096];
  for (;;) {
    const ssize_t got = read(channel[0], chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(chunk, static_cast<size_t>(got));
  }
  close(channel[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == kUnsupported) return std::nullopt;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "failed";
  return text;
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
    if (dup2(channel, STDOUT_FILENO) < 0) _exit(1);
    close(channel);
    execvp(arguments[0], arguments.data());
    _exit(1);
  });
}
