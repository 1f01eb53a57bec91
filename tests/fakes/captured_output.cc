/*
 * Swaps descriptors 1 and 2 for temporary files and reads those files back. Begin saves the real
 * descriptor, End restores it, and the destructor calls Finish so that an early exit from a test
 * restores both streams too.
 */
#include "tests/fakes/captured_output.h"

#include <unistd.h>

#include <cstdlib>

namespace fakes {

CapturedOutput::CapturedOutput() {
  // Text still buffered from before the capture would otherwise be flushed into the temporary
  // files.
  std::fflush(stdout);
  std::fflush(stderr);
  Begin(output_);
  Begin(error_);
}

CapturedOutput::~CapturedOutput() { Finish(); }

void CapturedOutput::Finish() {
  if (finished_) return;
  finished_ = true;
  std::fflush(stdout);
  std::fflush(stderr);
  standard_output_ = End(output_);
  standard_error_ = End(error_);
}

std::string CapturedOutput::StandardOutputSoFar() const {
  std::fflush(stdout);
  // pread leaves the offset that descriptor 1 shares with the file where the writes put it.
  int descriptor = fileno(output_.file);
  std::string written;
  char buffer[4096];
  ssize_t read;
  // The size read so far doubles as the next file offset.
  while ((read = pread(descriptor, buffer, sizeof buffer, static_cast<off_t>(written.size()))) >
         0) {
    written.append(buffer, static_cast<std::size_t>(read));
  }
  return written;
}

void CapturedOutput::Begin(Redirection& redirection) {
  redirection.file = std::tmpfile();
  redirection.saved = dup(redirection.descriptor);
  if (redirection.file == nullptr || redirection.saved < 0 ||
      dup2(fileno(redirection.file), redirection.descriptor) < 0) {
    std::abort();
  }
}

std::string CapturedOutput::End(Redirection& redirection) {
  dup2(redirection.saved, redirection.descriptor);
  close(redirection.saved);
  std::string written;
  // The file shares its offset with the redirected descriptor, so it stands where the last write
  // ended.
  std::rewind(redirection.file);
  char buffer[4096];
  std::size_t read;
  while ((read = std::fread(buffer, 1, sizeof buffer, redirection.file)) > 0) {
    written.append(buffer, read);
  }
  std::fclose(redirection.file);
  return written;
}

}  // namespace fakes
