#include "service/store/process_identity.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace {

// Field 22 of /proc/PID/stat, the start time in clock ticks since boot; 0 when unreadable
// or when the process has ended and only waits to be reaped (a zombie).
std::int64_t StartTicks(std::int64_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name, field 2, may hold spaces and parentheses: count from its last ')'.
  std::size_t position = text.rfind(')');
  if (position == std::string::npos) return 0;
  const char* cursor = text.c_str() + position + 1;
  while (*cursor == ' ') ++cursor;
  if (*cursor == 'Z' || *cursor == 'X') return 0;
  for (int field = 3; field < 22; ++field) {
    while (*cursor == ' ') ++cursor;
    while (*cursor != ' ' && *cursor != '\0') ++cursor;
  }
  return std::strtoll(cursor, nullptr, 10);
}

}  // namespace

ProcessIdentity CurrentProcess() {
  // Recomputed after a fork: the child is another process.
  static thread_local ProcessIdentity cached;
  std::int64_t pid = getpid();
  if (cached.pid != pid) cached = {pid, StartTicks(pid)};
  return cached;
}

bool IsProcessAlive(const ProcessIdentity& identity) {
  if (identity.empty()) return false;
  if (kill(static_cast<pid_t>(identity.pid), 0) != 0 && errno == ESRCH) return false;
  std::int64_t start = StartTicks(identity.pid);
  return start != 0 && start == identity.start_ticks;
}

BG_JOB_STATE VisibleJobState(const JobRecord& record) {
  if (!IsActiveState(record.state)) return record.state;
  if (record.transferrer == CurrentProcess()) return record.state;
  if (record.state == BG_JOB_STATE_QUEUED) return record.state;
  return IsProcessAlive(record.transferrer) ? record.state : BG_JOB_STATE_QUEUED;
}
