// The listings' JSON writer (`quillory-jobs list --json`, `quillory-service --list --json`)
// on any texts of a job, checked by the reader scripts use: Python's json module
// (json_check.py, one process for the whole run, fed line by line) must read the writer's
// literals and jobs back to the very texts, their bytes that are not UTF-8 each replaced as
// the writer promises.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "client/job_json.h"
#include "client/json_text.h"
#include "tests/fuzz/fuzz_input.h"
#include "tests/fuzz/fuzz_require.h"

extern char** environ;

namespace {

// The Python process and the two pipes to it.
class JsonChecker {
 public:
  JsonChecker() {
    // A checker that died is reported by Gone, not by the signal of a write to its pipe.
    std::signal(SIGPIPE, SIG_IGN);
    int to_child[2];
    int from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) Fail("no pipes");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
    for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) {
      posix_spawn_file_actions_addclose(&actions, fd);
    }
    char python[] = "python3";
    char script[] = QUILLORY_JSON_CHECK;
    char* arguments[] = {python, script, nullptr};
    if (posix_spawnp(&pid_, python, &actions, nullptr, arguments, environ) != 0) {
      Fail("python3 could not be started");
    }
    posix_spawn_file_actions_destroy(&actions);
    close(to_child[0]);
    close(from_child[1]);
    to_ = to_child[1];
    from_ = from_child[0];
  }

  // The checker's answer to one line. Plain system calls, each tried again when a signal
  // cuts it short: libFuzzer's timer interrupts them, and stdio would take that for an end.
  std::string Check(const std::string& line) {
    for (std::size_t written = 0; written < line.size();) {
      const ssize_t wrote = write(to_, line.data() + written, line.size() - written);
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) Gone();
      written += static_cast<std::size_t>(wrote);
    }
    std::string answer;
    for (;;) {
      if (const std::size_t end = pending_.find('\n'); end != std::string::npos) {
        answer = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return answer;
      }
      char chunk[512];
      const ssize_t got = read(from_, chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) Gone();
      pending_.append(chunk, static_cast<std::size_t>(got));
    }
  }

 private:
  // Says how the checker ended, which is no fault of the writer's but must not pass.
  [[noreturn]] void Gone() {
    int status = 0;
    pid_t ended;
    while ((ended = waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    std::fprintf(stderr, "queue_json_fuzzer: the checker is gone (%s %d)\n",
                 ended != pid_         ? "not waited for, errno"
                 : WIFSIGNALED(status) ? "killed by signal"
                                       : "exit status",
                 ended != pid_         ? errno
                 : WIFSIGNALED(status) ? WTERMSIG(status)
                                       : WEXITSTATUS(status));
    std::abort();
  }

  [[noreturn]] static void Fail(const char* why) {
    std::fprintf(stderr, "queue_json_fuzzer: %s\n", why);
    std::abort();
  }

  pid_t pid_ = 0;
  int to_ = -1;
  int from_ = -1;
  std::string pending_;  // read from the checker, not yet taken as an answer
};

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 0xF];
  }
  return hex;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Lives as long as the process; the pipe's end on exit ends the checker.
  static JsonChecker checker;
  FuzzInput input(data, size);
  std::vector<std::string> texts;
  for (int i = 0; i < 4; ++i) texts.emplace_back(input.Bytes(input.Byte()));
  texts.emplace_back(input.Rest());
  JobRow job;
  job.name = texts[1];
  FileRow file;
  file.url = texts[2];
  file.destination = texts[3];
  job.files.push_back(file);
  ErrorRow error;
  error.code = E_FAIL;
  error.context_description = texts[0];
  error.description = texts[4];
  job.error = error;

  std::string line;
  for (const std::string& text : texts) line += Hex(text) + "\t";
  line += JsonString(job.name) + "\t{" + JobRowFields(job) + "}\n";
  const std::string answer = checker.Check(line);
  if (answer != "ok") {
    std::fprintf(stderr, "queue_json_fuzzer: %s\n", answer.c_str());
    std::abort();
  }
  return 0;
}
