// A child process with a private mount namespace of its own, which hands a text back to the
// test through a pipe: what both the tests' bind mounts and their scratch file systems run in.
#pragma once

#include <functional>
#include <optional>
#include <string>

// How the child ended, and what it handed back before that.
struct NamespaceChildEnd {
  enum class Kind {
    kUnsupported,  // no fork, no private namespace, or `prepare` failed: the test skips
    kExited,       // `status` is its exit status
    kSignalled,    // `status` is the signal that ended it
  };
  Kind kind = Kind::kUnsupported;
  int status = 0;
  std::string text;
};

// Forks; the child makes its mount namespace private (nothing it mounts reaches the
// machine's), then runs `prepare` (false: it cannot, and the end is kUnsupported), then
// `in_child` with the write end of the pipe, and exits 0 unless `in_child` ends it first.
// Returns once the child has ended and its end of the pipe is closed. The child is a copy of
// a process that may have other threads: what it runs must not depend on state that another
// thread may hold.
NamespaceChildEnd RunInNamespaceChild(const std::function<bool()>& prepare,
                                      const std::function<void(int channel)>& in_child);

// Writes all of `text` to `fd` (a pipe's end), retrying interrupted writes; false on failure.
bool WriteAll(int fd, const std::string& text);
