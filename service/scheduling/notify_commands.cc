/*
 * Takes due commands out of the store, starts their programs and logs how they end. RunDue removes
 * the rows and, once that write has succeeded, hands each command to Start, which spawns the
 * program, adds it to running_ and wakes the reaper. Reap sleeps until a program ends or the
 * eventfd is written, then collects the exits and drops their entries. mutex_ is held for short
 * looks at running_ and stopping_, not while a program is spawned, a poll waits or a line is
 * logged.
 */
#include "service/scheduling/notify_commands.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <system_error>
#include <utility>

#include "service/scheduling/command_line.h"
#include "service/text/job_id_text.h"
#include "service/text/wide_text.h"

namespace {

// How often the reaper looks at a program that it could not get a pidfd for.
constexpr int kUnwatchedPollMs = 100;

std::string Hex(HRESULT result) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(result));
  return text;
}

std::string HowItEnded(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "was ended by signal " + std::to_string(WTERMSIG(status));
  return "ended";
}

// Pointers to the texts, ended by a null, for posix_spawn.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  // These point into the strings' own buffers, so `texts` must stay alive and unchanged until the
  // spawn has returned.
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Starts `program` as notify_commands.h says; the errno of the failure, or 0.
int Spawn(const std::string& program, std::vector<std::string> arguments,
          std::vector<std::string> environment, pid_t* pid) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) return rc;
  if (int rc = posix_spawnattr_init(&attributes); rc != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return rc;
  }
  sigset_t every, none;
  sigfillset(&every);
  sigemptyset(&none);
  // The child performs these actions in the order added: /dev/null must be on 0 before it is
  // copied to 1 and 2, and closing from 3 upwards leaves just those three.
  int rc = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDWR, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, 0, 1);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, 0, 2);
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (rc == 0) rc = posix_spawn_file_actions_addchdir_np(&actions, "/");
  // Ignored signals and the blocked mask survive an exec, so both are reset; the two settings take
  // effect only through the flags set below.
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attributes, &every);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attributes, &none);
  if (rc == 0) {
    rc = posix_spawnattr_setflags(
        &attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  if (rc == 0) {
    std::vector<char*> argv = Pointers(arguments);
    std::vector<char*> envp = Pointers(environment);
    rc = posix_spawn(pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  }
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return rc;
}

}  // namespace

NotifyCommands::NotifyCommands(LockedJobStore* store, Log log)
    : store_(*store), log_(std::move(log)), wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

NotifyCommands::~NotifyCommands() {
  Stop();
  if (wake_fd_ >= 0) close(wake_fd_);
}

void NotifyCommands::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  // The reaper may be asleep in a poll without a time limit, so it has to be woken to see
  // stopping_. The join happens without the mutex, which the reaper needs to get that far.
  Wake();
  if (reaper_.joinable()) reaper_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  for (Running& running : running_) {
    if (running.pidfd >= 0) close(running.pidfd);
  }
  running_.clear();
}

bool NotifyCommands::RunDue() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return false;
  }
  // The regular look reads only; the write lock is taken when something is due.
  std::vector<DueCommand> due;
  if (SUCCEEDED(store_.Read([&](JobStore* store) { return store->LoadDueCommands(&due); })) &&
      !due.empty()) {
    std::vector<std::pair<DueCommand, JobRecord>> taken;
    HRESULT hr = store_.Write([&](JobStore* store) -> HRESULT {
      taken.clear();
      // Read again under the write lock, since another process may have taken commands after the
      // first look; a row already gone (`removed` false) is not run here.
      if (HRESULT load = store->LoadDueCommands(&due); FAILED(load)) return load;
      for (const DueCommand& command : due) {
        bool removed = false;
        if (HRESULT remove = store->RemoveDueCommand(command.job, &removed); FAILED(remove)) {
          return remove;
        }
        if (!removed) continue;
        JobRecord job;
        HRESULT load = store->LoadJob(command.job, &job);
        if (load == BG_E_NOT_FOUND) continue;  // purged since: nothing to run it for
        if (FAILED(load)) return load;
        taken.emplace_back(command, std::move(job));
      }
      return S_OK;
    });
    if (FAILED(hr)) {
      // Still due: the next look tries again.
      log_("cannot take the due notify commands from the store (" + Hex(hr) + ")");
    } else {
      // Started only after the write succeeded: a program started inside it would run again if the
      // write then failed and the rows stayed due.
      for (const auto& [command, job] : taken) Start(command, job);
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  return !running_.empty();
}

void NotifyCommands::Start(const DueCommand& due, const JobRecord& job) {
  std::string what = "job " + JobIdText(job.id) +
                     (due.event == NotifyEvent::kTransferred ? " transferred" : " in error");
  std::string program, parameters;
  if (!Utf16ToUtf8Exactly(job.notify_program, &program) ||
      !Utf16ToUtf8Exactly(job.notify_parameters, &parameters)) {
    log_(what + ": its notify command line holds a lone UTF-16 surrogate; not run");
    return;
  }
  if (program.empty()) return;  // cleared since the move
  what += ": notify program " + program;
  if (program.front() != '/') {
    log_(what + " not run: not an absolute path");
    return;
  }
  std::vector<std::string> arguments = SplitCommandLine(parameters);
  if (arguments.empty()) arguments.push_back(program);
  std::vector<std::string> environment;
  for (const auto& [name, value] : job.environment.variables) {
    environment.push_back(name + "=" + value);
  }
  pid_t pid = 0;
  if (int error = Spawn(program, std::move(arguments), std::move(environment), &pid); error != 0) {
    log_(what + " could not be started: " + std::generic_category().message(error));
    return;
  }
  log_(what + " started (pid " + std::to_string(pid) + ")");
  Running running;
  running.pid = pid;
  running.pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  running.what = std::move(what);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running_.push_back(std::move(running));
    if (!reaper_.joinable() && !stopping_) reaper_ = std::thread([this] { Reap(); });
  }
  Wake();
}

// The eventfd adds up writes until it is read, so several wakes may merge into one pass, and one
// sent before the reaper sleeps is not lost: its poll returns at once.
void NotifyCommands::Wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t written = write(wake_fd_, &one, sizeof one);
}

void NotifyCommands::Reap() {
  for (;;) {
    // Rebuilt on each pass, because a sleeping poll does not notice programs added to running_;
    // the wake from Start brings the reaper back here.
    std::vector<pollfd> watched = {{wake_fd_, POLLIN, 0}};
    bool unwatched = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
      for (const Running& running : running_) {
        if (running.pidfd >= 0) {
          watched.push_back({running.pidfd, POLLIN, 0});
        } else {
          unwatched = true;
        }
      }
    }
    if (poll(watched.data(), watched.size(), unwatched ? kUnwatchedPollMs : -1) < 0 &&
        errno != EINTR) {
      return;
    }
    std::uint64_t count = 0;
    // Emptied before running_ is looked at, so that a wake arriving later ends the next poll. The
    // descriptor is non-blocking: when a program's exit or the timeout ended the poll, the read
    // returns at once with nothing.
    [[maybe_unused]] ssize_t read_bytes = read(wake_fd_, &count, sizeof count);
    // Only our own programs, by pid: a wait for any child would take the others' exits.
    std::vector<std::string> ended;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto it = running_.begin(); it != running_.end();) {
        int status = 0;
        // Asks about every entry, not just those whose pidfd fired, so that programs without one
        // take the same path; zero means still running.
        const pid_t reaped = waitpid(it->pid, &status, WNOHANG);
        if (reaped == 0 || (reaped < 0 && errno == EINTR)) {
          ++it;
          continue;
        }
        // ECHILD: reaped by someone else (SIGCHLD ignored, say); its status is gone.
        ended.push_back(it->what + " (pid " + std::to_string(it->pid) + ") " +
                        (reaped == it->pid ? HowItEnded(status) : "ended"));
        if (it->pidfd >= 0) close(it->pidfd);
        it = running_.erase(it);
      }
    }
    for (const std::string& line : ended) log_(line);
  }
}
