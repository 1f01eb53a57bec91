/*
 * Runs a test's callbacks in a forked child and gathers what they write to a pipe. The parent
 * reads until end of file, then reaps the child and turns its wait status into a
 * NamespaceChildEnd. The default kind, kUnsupported, stands when the pipe, the fork or the
 * preparation fails.
 */
#include "tests/service/servers/namespace_child.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace {

// The child's exit status when its namespace cannot be made or prepared.
constexpr int kUnsupported = 77;

}  // namespace

bool WriteAll(int fd, const std::string& text) {
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t result = write(fd, text.data() + written, text.size() - written);
    if (result < 0 && errno == EINTR) continue;
    if (result <= 0) return false;
    written += static_cast<std::size_t>(result);
  }
  return true;
}

NamespaceChildEnd RunInNamespaceChild(const std::function<bool()>& prepare,
                                      const std::function<void(int channel)>& in_child) {
  NamespaceChildEnd end;
  int channel[2];
  if (pipe2(channel, O_CLOEXEC) != 0) return end;
  const pid_t child = fork();
  if (child < 0) {
    close(channel[0]);
    close(channel[1]);
    return end;
  }
  if (child == 0) {
    close(channel[0]);
    // The new namespace copies the mounts with their propagation; without MS_PRIVATE on the whole
    // tree, a mount made under a shared one would also appear outside.
    if (unshare(CLONE_NEWNS) != 0 ||
        mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 || !prepare()) {
      _exit(kUnsupported);
    }
    in_child(channel[1]);
    _exit(0);
  }
  // While the parent held this write end, read would never report end of file.
  close(channel[1]);
  char chunk[4096];
  // Reading comes before waitpid, as a child whose text outgrows the pipe blocks until it is
  // drained.
  for (;;) {
    const ssize_t got = read(channel[0], chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    end.text.append(chunk, static_cast<std::size_t>(got));
  }
  close(channel[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // Exit status 77 keeps the default kUnsupported, so `in_child` must not end with it itself.
  if (WIFSIGNALED(status)) {
    end.kind = NamespaceChildEnd::Kind::kSignalled;
    end.status = WTERMSIG(status);
  } else if (WIFEXITED(status) && WEXITSTATUS(status) != kUnsupported) {
    end.kind = NamespaceChildEnd::Kind::kExited;
    end.status = WEXITSTATUS(status);
  }
  return end;
}
