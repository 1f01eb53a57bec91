// The service process's log: one line per event, stamped with the UTC time, to standard
// error (in the foreground, for a supervisor) or to a file of bounded size. Standard error
// that is the journal's stream gets no stamp (the journal keeps its own) and a syslog
// priority prefix instead, so that warnings and errors stand out there. Nothing secret is
// ever given to it. Free-threaded.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/com/hresult.h"
#include "service/channel/private_directory.h"
#include "service/channel/unique_fd.h"

inline constexpr char kServiceLogName[] = "service.log";
inline constexpr std::size_t kServiceLogMaxBytes = 1 << 20;

// How much a line matters, as the journal ranks it.
enum class LogPriority {
  kInfo,
  kWarning,  // something went wrong that the service works around
  kError,    // the service cannot do what it is for
};

class ServiceLog {
 public:
  // Journal lines when JOURNAL_STREAM names standard error (its device and inode), as a
  // service manager sets it for a service whose output the journal takes.
  static std::unique_ptr<ServiceLog> ToStandardError();

  // Appends to `name` in `directory`, created 0600. A line that would take the file past
  // `max_bytes` goes to a fresh one, and the full file becomes `name`.1, replacing the one
  // before: the log keeps the newest lines in at most two files of about `max_bytes` each.
  static HRESULT ToFile(const PrivateDirectory& directory, const std::string& name,
                        std::size_t max_bytes, std::unique_ptr<ServiceLog>* log);

  void Write(std::string_view message, LogPriority priority = LogPriority::kInfo);

 private:
  ServiceLog(UniqueFd file, UniqueFd directory, std::string name, std::size_t max_bytes,
             std::size_t size, bool journal = false)
      : journal_(journal),
        file_(std::move(file)),
        directory_(std::move(directory)),
        name_(std::move(name)),
        max_bytes_(max_bytes),
        size_(size) {}

  void Rotate();

  const bool journal_;
  std::mutex mutex_;
  UniqueFd file_;       // invalid: standard error
  UniqueFd directory_;  // where the file is renamed and made anew
  std::string name_;
  std::size_t max_bytes_;  // 0: no bound
  std::size_t size_;
};
