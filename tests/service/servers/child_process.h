// Programs the service's tests start and stop: the test servers and the certificate tool.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

class ChildProcess {
 public:
  // How the program is asked to end: by the end of its input (it has two seconds to go), or
  // by SIGTERM at once. Either way SIGKILL follows when it does not end within ten seconds.
  enum class Ending { kCloseInput, kTerminate };

  // Starts `argv` (argv[0] looked up on PATH) with its standard input and output on pipes of
  // ours; standard error is shared with the test. nullptr when it cannot be started.
  static std::unique_ptr<ChildProcess> Start(const std::vector<std::string>& argv,
                                             Ending ending = Ending::kCloseInput);

  // Ends the program as chosen at Start and reaps it.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // One line of the program's output, without its newline. False at the end of the output or
  // when no whole line came within `timeout`.
  bool ReadLine(std::string* line, std::chrono::milliseconds timeout);

  // True while the program runs; once it has ended, *status holds its wait status.
  bool Running(int* status = nullptr);

  pid_t pid() const { return pid_; }

 private:
  ChildProcess(pid_t pid, int input, int output, Ending ending)
      : pid_(pid), input_(input), output_(output), ending_(ending) {}

  pid_t pid_;
  int input_;
  int output_;
  Ending ending_;
  bool reaped_ = false;
  int status_ = 0;
  std::string buffered_;
};

// Runs `argv` to its end with the standard streams of the test, output discarded. Returns its
// exit status, or -1 when it could not run or was killed.
int RunProgram(const std::vector<std::string>& argv);
