// CapturedOutput: what the code under test writes to standard output and standard error, read
// back in-process. While it lives, file descriptors 1 and 2 point into temporary files, so
// everything written to them (the C library's stdout and stderr, the wide formatter, a
// direct write) is caught, in the order it reached each stream.
#pragma once

#include <cstdio>
#include <string>

namespace fakes {

class CapturedOutput {
 public:
  CapturedOutput();
  ~CapturedOutput();
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;

  // Flushes the streams, points the descriptors back to where they were and reads what was
  // written. Later calls do nothing.
  void Finish();

  // Flushes standard output and reads what has been written to it so far; the capture goes
  // on. REQUIRES: Finish() was not called.
  std::string StandardOutputSoFar() const;

  // REQUIRES: Finish() was called.
  const std::string& standard_output() const { return standard_output_; }
  const std::string& standard_error() const { return standard_error_; }

 private:
  struct Redirection {
    int descriptor;
    int saved = -1;
    std::FILE* file = nullptr;
  };

  static void Begin(Redirection& redirection);
  static std::string End(Redirection& redirection);

  Redirection output_{1};
  Redirection error_{2};
  bool finished_ = false;
  std::string standard_output_;
  std::string standard_error_;
};

}  // namespace fakes
