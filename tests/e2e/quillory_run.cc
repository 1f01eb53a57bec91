/*
 * Spawns a program in a per-test directory tree and collects what it writes through two pipes. The
 * sandbox supplies directories and variables, which are merged with the test process's own
 * environment when a run starts. ReadSome is the one place that polls and reads the pipes: the
 * waiting methods and Kill loop on it until a line, a deadline or the closing of both streams
 * stops them. Bytes become lines in Take, and Close adds an unfinished last line. The exit status
 * is set once, in Reap, and the pid is not signalled after that.
 */
#include "tests/e2e/quillory_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <regex>
#include <stdexcept>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Hands the path back so that a constructor's initializer can create a directory and store its
// name in one step. An existing directory counts as a failure too, since mkdir refuses it.
std::string MakeDirectory(const std::string& path) {
  if (mkdir(path.c_str(), 0700) != 0) throw std::runtime_error("mkdir failed: " + path);
  return path;
}

// The test's environment without what would make a run depend on the machine it runs on
// (the user's own home, state, runtime directory and service settings, and proxies that
// loopback must not go through), with the sandbox's variables and `extra` on top.
std::vector<std::string> RunEnvironment(const QuillorySandbox& sandbox,
                                        const std::vector<std::string>& extra) {
  static const char* const kDropped[] = {"HOME",
                                         "XDG_STATE_HOME",
                                         "XDG_RUNTIME_DIR",
                                         "QUILLORY_SERVICE_PROGRAM",
                                         "QUILLORY_SERVICE_IDLE_SECONDS",
                                         "http_proxy",
                                         "HTTP_PROXY",
                                         "https_proxy",
                                         "HTTPS_PROXY",
                                         "all_proxy",
                                         "ALL_PROXY",
                                         "no_proxy",
                                         "NO_PROXY"};
  std::vector<std::string> added = sandbox.Variables();
  added.insert(added.end(), extra.begin(), extra.end());
  // An entry without '=' counts as all name: find gives npos, and substr then takes the whole
  // string.
  const auto name_of = [](const std::string& variable) {
    return variable.substr(0, variable.find('='));
  };
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string name = name_of(*entry);
    bool dropped = false;
    for (const char* drop : kDropped) dropped = dropped || name == drop;
    // Inherited variables that the run sets itself go as well, so a name does not appear twice
    // with two values.
    for (const std::string& variable : added) dropped = dropped || name == name_of(variable);
    if (!dropped) environment.push_back(*entry);
  }
  // A later entry of the same name wins.
  for (std::size_t i = 0; i < added.size(); ++i) {
    bool overridden = false;
    for (std::size_t j = i + 1; j < added.size(); ++j) {
      overridden = overridden || name_of(added[i]) == name_of(added[j]);
    }
    if (!overridden) environment.push_back(added[i]);
  }
  return environment;
}

}  // namespace

// The initializers need root_ to exist already, which holds because it is declared before the
// paths built on it.
QuillorySandbox::QuillorySandbox()
    : home_(MakeDirectory(root_.Join("home"))),
      state_home_(MakeDirectory(root_.Join("state"))),
      runtime_home_(MakeDirectory(root_.Join("run"))),
      work_(MakeDirectory(root_.Join("work"))) {
  SetVariable("HOME", home_);
  SetVariable("XDG_STATE_HOME", state_home_);
  SetVariable("XDG_RUNTIME_DIR", runtime_home_);
  SetVariable("QUILLORY_SERVICE_IDLE_SECONDS", kServiceIdleSeconds);
}

// The body runs before root_ is destroyed, so the log that names the services can still be read
// here.
QuillorySandbox::~QuillorySandbox() {
  for (pid_t service : RunningServices()) KillChild(service);
  // Those that ended by themselves are reaped; a pid no longer a child of ours is left alone.
  for (pid_t service : LoggedServicePids()) WaitForChildExit(service, std::chrono::milliseconds(0));
}

// Replaces the value in place when the name is known, so variables_ holds each name once. Runs
// already started keep the environment they were given.
void QuillorySandbox::SetVariable(const std::string& name, const std::string& value) {
  for (auto& [known, known_value] : variables_) {
    if (known == name) {
      known_value = value;
      return;
    }
  }
  variables_.emplace_back(name, value);
}

std::vector<std::string> QuillorySandbox::Variables() const {
  std::vector<std::string> variables;
  for (const auto& [name, value] : variables_) variables.push_back(name + "=" + value);
  return variables;
}

std::string QuillorySandbox::ServiceLog() const {
  return ReadFile(state_home_ + "/quillory/service.log");
}

std::vector<pid_t> QuillorySandbox::LoggedServicePids() const {
  // The iterator below refers to both the pattern and the log text without copying them, so both
  // need to be named objects that outlive the loop.
  static const std::regex started("started, pid ([0-9]+)");
  const std::string log = ServiceLog();
  std::vector<pid_t> pids;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), started);
       it != std::sregex_iterator(); ++it) {
    pids.push_back(std::stoi((*it)[1]));
  }
  return pids;
}

std::vector<pid_t> QuillorySandbox::RunningServices() const {
  return ServiceChildrenOn(state_home_);
}

std::unique_ptr<QuilloryRun> QuilloryRun::Start(const QuillorySandbox& sandbox,
                                                const std::vector<std::string>& arguments,
                                                const std::string& program,
                                                const std::vector<std::string>& environment_added) {
  std::vector<std::string> argv = {program.empty() ? QUILLORY_BINARY : program};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv_pointers;
  // The pointers lead into the strings of argv, so argv has to be complete first: growing it later
  // could move the strings and leave the pointers dangling. The same goes for the environment
  // below.
  for (std::string& argument : argv) argv_pointers.push_back(argument.data());
  argv_pointers.push_back(nullptr);
  std::vector<std::string> environment = RunEnvironment(sandbox, environment_added);
  std::vector<char*> environment_pointers;
  for (std::string& variable : environment) environment_pointers.push_back(variable.data());
  environment_pointers.push_back(nullptr);

  int output[2];
  int error[2];
  // Close-on-exec keeps the pipes' original descriptors out of the started program. The copies
  // that dup2 makes on 1 and 2 don't carry the flag and stay open there.
  if (pipe2(output, O_CLOEXEC) != 0) return nullptr;
  if (pipe2(error, O_CLOEXEC) != 0) {
    close(output[0]);
    close(output[1]);
    return nullptr;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, error[1], STDERR_FILENO);
  posix_spawn_file_actions_addchdir_np(&actions, sandbox.work().c_str());
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv_pointers[0], &actions, nullptr, argv_pointers.data(),
                                  environment_pointers.data());
  posix_spawn_file_actions_destroy(&actions);
  // The write ends must be closed here, or the reads would never reach end of file while this
  // process holds them, and WaitForExit would run into its limit.
  close(output[1]);
  close(error[1]);
  // posix_spawn returns the error number itself, so anything but 0 means failure.
  if (spawned != 0) {
    close(output[0]);
    close(error[0]);
    return nullptr;
  }
  return std::unique_ptr<QuilloryRun>(new QuilloryRun(pid, output[0], error[0]));
}

std::unique_ptr<QuilloryRun> QuilloryRun::RunToEnd(const QuillorySandbox& sandbox,
                                                   const std::vector<std::string>& arguments,
                                                   const std::string& program,
                                                   const std::vector<std::string>& environment) {
  std::unique_ptr<QuilloryRun> run = Start(sandbox, arguments, program, environment);
  if (run == nullptr) {
    ADD_FAILURE() << "Quillory could not be started";
  } else if (!run->WaitForExit()) {
    ADD_FAILURE() << "the run did not end";
  }
  return run;
}

// Takes over both read ends and the duty to reap the child.
QuilloryRun::QuilloryRun(pid_t pid, int output, int error) : pid_(pid) {
  output_.descriptor = output;
  error_.descriptor = error;
}

QuilloryRun::~QuilloryRun() {
  if (!reaped_) Kill();
  Close(output_);
  Close(error_);
}

bool QuilloryRun::WaitForOutputLine(const std::function<bool(const std::string&)>& wanted,
                                    std::chrono::milliseconds limit) {
  return WaitForLine(output_, wanted, limit);
}

bool QuilloryRun::WaitForErrorLine(const std::function<bool(const std::string&)>& wanted,
                                   std::chrono::milliseconds limit) {
  return WaitForLine(error_, wanted, limit);
}

bool QuilloryRun::WaitForLine(const Stream& stream,
                              const std::function<bool(const std::string&)>& wanted,
                              std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  // An index, since ReadSome appends to the same vector and could invalidate an iterator. It
  // starts at 0, so lines that arrived before the call count too, and they are looked at even if
  // the limit is zero.
  std::size_t checked = 0;
  for (;;) {
    for (; checked < stream.lines.size(); ++checked) {
      if (wanted(stream.lines[checked])) return true;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    if (!ReadSome(left)) {
      // Closed streams may still have handed over their last lines.
      for (; checked < stream.lines.size(); ++checked) {
        if (wanted(stream.lines[checked])) return true;
      }
      return false;
    }
  }
}

void QuilloryRun::Signal(int signal) {
  // Once reaped, the pid may belong to an unrelated process. Until then an ended child still holds
  // it, so the signal can't go astray.
  if (!reaped_) kill(pid_, signal);
}

// Both streams are read while waiting, so the program can't block on a full pipe. Calling it again
// after the end returns true at once.
bool QuilloryRun::WaitForExit(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      Kill();
      return false;
    }
    if (!ReadSome(left)) break;
  }
  // Both streams closed: the program is gone or about to be.
  Reap();
  return true;
}

void QuilloryRun::Kill() {
  if (!reaped_) {
    // If the program had already ended by itself, the signal changes nothing and Reap still
    // records its own exit status.
    kill(pid_, SIGKILL);
    Reap();
  }
  // Whatever it wrote before it died is still in the pipes. A process it started that holds
  // them open (it should not) keeps them from closing: the wait is bounded all the same.
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < deadline && ReadSome(std::chrono::milliseconds(100))) {
  }
}

void QuilloryRun::HoldUp(bool held) {
  if (!reaped_) kill(pid_, held ? SIGSTOP : SIGCONT);
}

// A limit that passes without output also returns true, so callers have to keep their own
// deadline.
bool QuilloryRun::ReadSome(std::chrono::milliseconds limit) {
  pollfd ready[2];
  nfds_t count = 0;
  for (Stream* stream : {&output_, &error_}) {
    // A closed stream gets no slot, so the error stream may sit in slot 0. That is why the loop
    // below finds the stream by descriptor and not by index.
    if (stream->descriptor >= 0) ready[count++] = {stream->descriptor, POLLIN, 0};
  }
  if (count == 0) return false;
  const int polled = poll(ready, count, static_cast<int>(limit.count()));
  if (polled < 0 && errno != EINTR) return false;
  for (nfds_t i = 0; i < count && polled > 0; ++i) {
    // A hang-up is reported without being asked for, and the read then returns 0, which closes the
    // stream. One read per ready descriptor keeps the call from blocking.
    if (ready[i].revents == 0) continue;
    Stream& stream = ready[i].fd == output_.descriptor ? output_ : error_;
    char chunk[4096];
    const ssize_t got = read(stream.descriptor, chunk, sizeof chunk);
    if (got > 0) {
      Take(stream, chunk, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      Close(stream);
    }
  }
  return output_.descriptor >= 0 || error_.descriptor >= 0;
}

// With "ab" held in partial, the data "c\nde\nf" yields the lines "abc" and "de"; start ends at 7,
// and "f" stays for the next chunk.
void QuilloryRun::Take(Stream& stream, const char* data, std::size_t size) {
  stream.partial.append(data, size);
  std::size_t start = 0;
  for (std::size_t newline; (newline = stream.partial.find('\n', start)) != std::string::npos;
       start = newline + 1) {
    stream.lines.push_back(stream.partial.substr(start, newline - start));
  }
  stream.partial.erase(0, start);
}

// Does nothing on a closed stream, so the destructor can call it whatever happened before. Output
// that ended in a newline leaves partial empty and adds no extra line.
void QuilloryRun::Close(Stream& stream) {
  if (stream.descriptor < 0) return;
  close(stream.descriptor);
  stream.descriptor = -1;
  if (!stream.partial.empty()) stream.lines.push_back(std::move(stream.partial));
  stream.partial.clear();
}

void QuilloryRun::Reap() {
  if (reaped_) return;
  int status = 0;
  pid_t result;
  do {
    // Without WUNTRACED this returns for an ended child only, so a program stopped by HoldUp isn't
    // taken for finished.
    result = waitpid(pid_, &status, 0);
  } while (result < 0 && errno == EINTR);
  if (result != pid_) return;
  reaped_ = true;
  exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
