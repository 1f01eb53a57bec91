/*
 * Runs child programs with their standard input and output redirected, either over pipes for a
 * ChildProcess or to /dev/null for RunProgram. Start gives the parent one end of each pipe;
 * ReadLine takes output from one, and the destructor closes the other to signal the end of input.
 * Running polls for the exit without blocking and remembers it, and the destructor's waits are
 * built on it.
 */
#include "tests/service/servers/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Returns -1 on failure. The copies made by dup2 stay open across exec, while the callers' own
// descriptors are close-on-exec, so of these the child keeps just its standard streams.
pid_t Spawn(const std::vector<std::string>& argv, int input, int output) {
  std::vector<char*> arguments;
  for (const std::string& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
  arguments.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
  pid_t pid = -1;
  if (posix_spawnp(&pid, arguments[0], &actions, nullptr, arguments.data(), environ) != 0) {
    pid = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::Start(const std::vector<std::string>& argv,
                                                  Ending ending) {
  int input[2];
  int output[2];
  if (pipe2(input, O_CLOEXEC) != 0) return nullptr;
  if (pipe2(output, O_CLOEXEC) != 0) {
    close(input[0]);
    close(input[1]);
    return nullptr;
  }
  const pid_t pid = Spawn(argv, input[0], output[1]);
  // The child has its own copies. If the parent kept this write end of the output open, ReadLine
  // would never see the end of the output.
  close(input[0]);
  close(output[1]);
  if (pid < 0) {
    close(input[1]);
    close(output[0]);
    return nullptr;
  }
  return std::unique_ptr<ChildProcess>(new ChildProcess(pid, input[1], output[0], ending));
}

ChildProcess::~ChildProcess() {
  close(input_);
  const auto wait_for_exit = [this](std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Running()) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  };
  // With kCloseInput, a program that ends within two seconds gets no signal.
  if (ending_ == Ending::kTerminate || !wait_for_exit(std::chrono::milliseconds(2000))) {
    kill(pid_, SIGTERM);
    if (!wait_for_exit(std::chrono::milliseconds(10000))) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status_, 0);
    }
  }
  // Closed last, so a program that still writes while it is ending doesn't hit a broken pipe.
  close(output_);
}

// The timeout covers the whole call, not each read. Bytes after the newline stay buffered for the
// next call: "a\nb" yields "a" and keeps "b". A line already buffered is returned even when the
// timeout is zero.
bool ChildProcess::ReadLine(std::string* line, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const size_t newline = buffered_.find('\n');
    if (newline != std::string::npos) {
      *line = buffered_.substr(0, newline);
      buffered_.erase(0, newline + 1);
      return true;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{output_, POLLIN, 0};
    const int polled = poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return false;
    char chunk[4096];
    const ssize_t got = read(output_, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    buffered_.append(chunk, static_cast<size_t>(got));
  }
}

// An exit status can be collected just once, so it is kept in status_ and later calls skip
// waitpid. ECHILD, no such child to wait for, also counts as ended.
bool ChildProcess::Running(int* status) {
  if (!reaped_) {
    const pid_t result = waitpid(pid_, &status_, WNOHANG);
    if (result == pid_ || (result < 0 && errno == ECHILD)) reaped_ = true;
  }
  if (reaped_ && status != nullptr) *status = status_;
  return !reaped_;
}

int RunProgram(const std::vector<std::string>& argv) {
  const int null_output = open("/dev/null", O_WRONLY | O_CLOEXEC);
  const int null_input = open("/dev/null", O_RDONLY | O_CLOEXEC);
  const pid_t pid = Spawn(argv, null_input, null_output);
  close(null_output);
  close(null_input);
  if (pid < 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // An exit with code 3 returns 3; death by a signal returns -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
