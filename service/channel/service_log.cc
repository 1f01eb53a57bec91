/*
 * Formats each message into one complete line, then writes it under a mutex to standard error or
 * to an append-only file. A file log holds its own descriptor of the directory, and rotation
 * renames and reopens the file relative to it. The running size, taken from the file at opening
 * and raised by each line's length, decides when to rotate.
 */
#include "service/channel/service_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "service/text/system_errors.h"

namespace {

// O_NOFOLLOW makes a symbolic link under this name fail the open instead of being written through.
// O_APPEND puts each write at the current end, so after Rotate truncates the file the next line
// starts at offset 0 and leaves no hole.
int OpenLogFile(int directory, const std::string& name) {
  return openat(directory, name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC,
                0600);
}

// The syslog priorities that the journal reads from the start of a line: LOG_INFO,
// LOG_WARNING, LOG_ERR.
std::string JournalLine(std::string_view message, LogPriority priority) {
  std::string line = priority == LogPriority::kError     ? "<3>"
                     : priority == LogPriority::kWarning ? "<4>"
                                                         : "<6>";
  line += message;
  line += '\n';
  return line;
}

// True when JOURNAL_STREAM, "DEVICE:INODE" in decimal, names what standard error is: not
// merely inherited by a process whose standard error went elsewhere.
bool StandardErrorIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  unsigned long long device = 0;
  unsigned long long inode = 0;
  char end = 0;
  // The trailing %c catches leftovers: "8:123" converts two items and passes, "8:123x" converts
  // three and is refused.
  if (std::sscanf(stream, "%llu:%llu%c", &device, &inode, &end) != 2) return false;
  struct stat status {};
  return fstat(STDERR_FILENO, &status) == 0 && status.st_dev == device && status.st_ino == inode;
}

std::string Line(std::string_view message) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto milliseconds =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc{};
  // gmtime_r fills the local struct, where gmtime would share a static one between threads: Write
  // calls this before it takes the lock.
  gmtime_r(&seconds, &utc);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(milliseconds));
  std::string line = stamp;
  line += message;
  line += '\n';
  return line;
}

void WriteAll(int fd, const std::string& bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t result = write(fd, bytes.data() + written, bytes.size() - written);
    if (result < 0 && errno == EINTR) continue;
    // A log that cannot be written must not stop the service; the line is lost.
    if (result <= 0) return;
    written += static_cast<std::size_t>(result);
  }
}

}  // namespace

std::unique_ptr<ServiceLog> ServiceLog::ToStandardError() {
  return std::unique_ptr<ServiceLog>(
      new ServiceLog(UniqueFd(), UniqueFd(), {}, 0, 0, StandardErrorIsJournal()));
}

HRESULT ServiceLog::ToFile(const PrivateDirectory& directory, const std::string& name,
                           std::size_t max_bytes, std::unique_ptr<ServiceLog>* log) {
  log->reset();
  // A duplicate of the descriptor lets the log rotate even after the caller's PrivateDirectory is
  // gone.
  UniqueFd own_directory(fcntl(directory.fd(), F_DUPFD_CLOEXEC, 0));
  if (!own_directory.valid()) return HresultFromErrno(errno);
  UniqueFd file(OpenLogFile(directory.fd(), name));
  struct stat status {};
  if (!file.valid() || fstat(file.get(), &status) != 0) return HresultFromErrno(errno);
  log->reset(new ServiceLog(std::move(file), std::move(own_directory), name, max_bytes,
                            static_cast<std::size_t>(status.st_size)));
  return S_OK;
}

void ServiceLog::Write(std::string_view message, LogPriority priority) {
  const std::string line = journal_ ? JournalLine(message, priority) : Line(message);
  std::lock_guard lock(mutex_);
  if (!file_.valid()) {
    WriteAll(STDERR_FILENO, line);
    return;
  }
  // With a bound of 100 and 90 bytes held, a line of 10 still fits and one of 11 rotates first. An
  // empty file is not rotated, so a line longer than the bound is written whole.
  if (max_bytes_ != 0 && size_ != 0 && size_ + line.size() > max_bytes_) Rotate();
  WriteAll(file_.get(), line);
  size_ += line.size();
}

// Runs with mutex_ held by Write. Until Reset, file_ still refers to the renamed file, so a failed
// open leaves a valid descriptor to truncate.
void ServiceLog::Rotate() {
  const std::string old_name = name_ + ".1";
  if (renameat(directory_.get(), name_.c_str(), directory_.get(), old_name.c_str()) == 0) {
    if (int fresh = OpenLogFile(directory_.get(), name_); fresh >= 0) {
      file_.Reset(fresh);
      size_ = 0;
      return;
    }
  }
  // Without a fresh file the bound still holds: the old lines go.
  if (ftruncate(file_.get(), 0) == 0) size_ = 0;
}
