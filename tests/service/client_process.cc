/*
 * Drives a client program as a child process and reads its answers line by line. Start launches
 * it, Expect scans the output and picks up the client's own pid on the way, and Run and
 * CreateJobInClient build on these steps for commands that end by themselves.
 */
#include "tests/service/client_process.h"

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "tests/service/job_id_text.h"

namespace {

constexpr std::chrono::seconds kPatience{60};

}  // namespace

std::unique_ptr<ClientProcess> ClientProcess::Start(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {QUILLORY_SERVICE_CLIENT};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::unique_ptr<ChildProcess> process = ChildProcess::Start(argv);
  if (process == nullptr) return nullptr;
  return std::unique_ptr<ClientProcess>(new ClientProcess(std::move(process)));
}

std::vector<std::string> ClientProcess::Run(const std::vector<std::string>& arguments) {
  std::unique_ptr<ClientProcess> client = Start(arguments);
  if (client == nullptr) return {};
  std::vector<std::string> lines;
  std::string line;
  while (client->process_->ReadLine(&line, kPatience)) lines.push_back(line);
  if (client->ExitStatus() != 0) return {};
  return lines;
}

int ClientProcess::ExitStatus() {
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (process_->Running(&status)) {
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool ClientProcess::Expect(const std::string& prefix, std::string* rest) {
  // One deadline covers the whole search, so a steady flow of other lines cannot extend it.
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  std::string line;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !process_->ReadLine(&line, left)) return false;
    // The pid is noted even when the caller waits for another prefix, as Kill depends on it.
    if (line.starts_with("pid ")) pid_ = static_cast<pid_t>(std::stol(line.substr(4)));
    if (line.starts_with(prefix)) {
      if (rest != nullptr) *rest = line.substr(prefix.size());
      return true;
    }
  }
}

void ClientProcess::Kill() {
  // Without a pid nothing is sent: kill with 0 would signal the caller's whole process group.
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  while (process_->Running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

GUID CreateJobInClient(const std::string& name, const std::string& description,
                       const std::string& url, const std::string& local) {
  GUID id = GUID_NULL;
  std::vector<std::string> lines = ClientProcess::Run({"create", name, description, url, local});
  // Success is exactly one line, "job " and a readable id; the empty list of a failed Run ends
  // here too.
  if (lines.size() != 1 || !lines[0].starts_with("job ") || !ParseJobId(lines[0].substr(4), &id)) {
    return GUID_NULL;
  }
  return id;
}
