// The background service end to end: the built Quillory, the quillory-service it starts on
// demand and a second client process of the same user, against the fault server on loopback.
// A resumed job goes on in the one service of its queue whatever happens to the process that
// resumed it; when the service cannot run, the tool transfers by itself.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/download_checks.h"
#include "tests/e2e/output_lines.h"
#include "tests/e2e/quillory_run.h"
#include "tests/service/servers/fault_server.h"
#include "tests/service/servers/test_certificates.h"
#include "tests/service/servers/test_files.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;

constexpr seconds kQueueLimit{60};
constexpr char kSampleJob[] = "BITS Sample Job";

// A job as `quillory-service --list --json` shows it.
struct ListedJob {
  std::string name;
  std::string state;
  unsigned long long bytes_done = 0;
};

// The jobs of one line of `--list --json` output (queue_json.h gives its shape).
std::vector<ListedJob> ParseQueue(const std::string& json) {
  static const std::regex job(
      R"re(\{"id":"[^"]*","name":"((?:[^"\\]|\\.)*)","state":"([^"]*)","files_done":[0-9]+,)re"
      R"re("files_total":[0-9]+,"bytes_done":([0-9]+))re");
  std::vector<ListedJob> jobs;
  for (auto it = std::sregex_iterator(json.begin(), json.end(), job); it != std::sregex_iterator();
       ++it) {
    jobs.push_back({(*it)[1], (*it)[2], std::stoull((*it)[3])});
  }
  return jobs;
}

// The job named `name`; one with no state when the queue has none.
ListedJob Find(const std::vector<ListedJob>& jobs, const std::string& name) {
  for (const ListedJob& job : jobs) {
    if (job.name == name) return job;
  }
  return {name, "", 0};
}

bool IsUnderWay(const std::string& line) {
  std::optional<OutputLine> parsed = ParseOutputLine(line);
  return parsed && parsed->kind == LineKind::kProgress && std::stoull(parsed->fields[3]) > 0;
}

// Every regular file under `directory`, with its path.
std::vector<std::pair<std::string, std::string>> FilesUnder(const std::string& directory) {
  std::vector<std::pair<std::string, std::string>> files;
  std::error_code error;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(directory, error)) {
    if (entry.is_regular_file()) files.emplace_back(entry.path(), ReadFile(entry.path()));
  }
  return files;
}

// Whether any process opened a file since the watch on it began.
class OpenWatch {
 public:
  explicit OpenWatch(const std::string& path) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    watching_ = fd_ >= 0 && inotify_add_watch(fd_, path.c_str(), IN_OPEN) >= 0;
  }
  ~OpenWatch() {
    if (fd_ >= 0) close(fd_);
  }
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;

  bool watching() const { return watching_; }

  bool Opened() {
    alignas(inotify_event) char events[4096];
    for (;;) {
      const ssize_t got = read(fd_, events, sizeof events);
      if (got <= 0) return opened_;
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
        opened_ = opened_ || (event->mask & IN_OPEN) != 0;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

 private:
  int fd_;
  bool watching_ = false;
  bool opened_ = false;
};

class BackgroundServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = FaultServer::Start(served_.path());
    ASSERT_NE(server_, nullptr);
  }

  std::string Serve(const std::string& name, std::size_t size, unsigned seed) {
    const std::string content = RandomContent(size, seed);
    EXPECT_TRUE(ReplaceFile(served_.Join(name), content));
    return content;
  }

  // A tool run downloading `url` to `local`, once a poll has seen bytes arrive.
  std::unique_ptr<QuilloryRun> StartDownload(const std::string& url, const std::string& local) {
    std::unique_ptr<QuilloryRun> run = QuilloryRun::Start(sandbox_, {url, local});
    EXPECT_NE(run, nullptr);
    if (run != nullptr) {
      EXPECT_TRUE(run->WaitForOutputLine(IsUnderWay)) << "the download never got under way";
    }
    return run;
  }

  // The client process of the tests (service_client.cc) on this sandbox's queue. It finds
  // the service by QUILLORY_SERVICE_PROGRAM, since it is not built beside it.
  std::unique_ptr<QuilloryRun> StartClient(const std::vector<std::string>& arguments) {
    return QuilloryRun::Start(sandbox_, arguments, QUILLORY_SERVICE_CLIENT,
                              {std::string("QUILLORY_SERVICE_PROGRAM=") + kServiceProgram});
  }

  // A client run to its end: its output lines.
  std::vector<std::string> RunClient(const std::vector<std::string>& arguments) {
    std::unique_ptr<QuilloryRun> run = StartClient(arguments);
    if (run == nullptr || !run->WaitForExit()) {
      ADD_FAILURE() << "the client did not run to its end";
      return {};
    }
    EXPECT_EQ(run->exit_status(), 0) << testing::PrintToString(run->error_lines());
    return run->output_lines();
  }

  // Creates a job of one file in a client process: its id.
  std::string CreateJob(const std::string& name, const std::string& url, const std::string& local,
                        const std::string& priority = "normal") {
    std::vector<std::string> lines = RunClient({"create", name, "", url, local, priority});
    EXPECT_THAT(lines, SizeIs(1));
    return lines.size() == 1 && lines[0].starts_with("job ") ? lines[0].substr(4) : "";
  }

  void Resume(const std::vector<std::string>& ids) {
    std::vector<std::string> arguments = {"resume"};
    arguments.insert(arguments.end(), ids.begin(), ids.end());
    EXPECT_THAT(RunClient(arguments),
                ElementsAreArray(std::vector<std::string>(ids.size(), "resume 00000000")));
  }

  // The queue, read as a script reads it; the whole output in `*json` when asked.
  std::vector<ListedJob> Queue(std::string* json = nullptr) {
    std::unique_ptr<QuilloryRun> run =
        QuilloryRun::RunToEnd(sandbox_, {"--list", "--json"}, kServiceProgram);
    if (run == nullptr || run->exit_status() != 0 || run->output_lines().size() != 1) {
      ADD_FAILURE() << "the queue could not be listed";
      return {};
    }
    if (json != nullptr) *json = run->output_lines()[0];
    return ParseQueue(run->output_lines()[0]);
  }

  // Reads the queue until `done` accepts it (true) or `limit` passes (false); the last
  // reading in `*last`.
  bool WaitForQueue(const std::function<bool(const std::vector<ListedJob>&)>& done,
                    std::vector<ListedJob>* last, std::chrono::milliseconds limit = kQueueLimit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      *last = Queue();
      if (done(*last)) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(milliseconds(100));
    }
  }

  bool WaitForState(const std::string& name, const std::string& state,
                    std::vector<ListedJob>* last) {
    return WaitForQueue(
        [&](const std::vector<ListedJob>& jobs) { return Find(jobs, name).state == state; }, last);
  }

  // The pid of the service that started the n-th time (from 0) on this queue, once it runs;
  // 0 when it did not start within the limit.
  pid_t StartedService(std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + kQueueLimit;
    for (;;) {
      const std::vector<pid_t> pids = sandbox_.LoggedServicePids();
      if (pids.size() > n) return pids[n];
      if (std::chrono::steady_clock::now() >= deadline) return 0;
      std::this_thread::sleep_for(milliseconds(10));
    }
  }

  // The sandbox goes last: it ends the services once everything else has let go.
  QuillorySandbox sandbox_;
  TemporaryDirectory served_;
  std::unique_ptr<FaultServer> server_;
};

// A run held up (stopped, as job control stops it) while the service finishes its job, then
// let go: the poll that sees the job Transferred comes after the callback has heard of it, as
// in a run that was never held up, and the run ends as that one does.
TEST_F(BackgroundServiceTest, RunHeldUpWhileItsJobEndsHearsOfTheEndBeforeItCompletes) {
  // About seven seconds: a poll sees it under way, and most of it comes while held up.
  const std::string content = Serve("held.bin", 1'500'000, 14);
  const std::string local = sandbox_.WorkPath("held.bin");
  std::unique_ptr<QuilloryRun> run =
      StartDownload(server_->HttpUrl("/files/held.bin?rate=200000"), local);
  ASSERT_NE(run, nullptr);
  run->HoldUp(true);
  std::vector<ListedJob> jobs;
  const bool transferred = WaitForState(kSampleJob, "Transferred", &jobs);
  run->HoldUp(false);
  ASSERT_TRUE(transferred) << "the job did not end while the run was held up";

  ASSERT_TRUE(run->WaitForExit());
  ExpectDownloaded(*run, local, content);
  const std::vector<std::string>& lines = run->output_lines();
  const auto told = std::find(lines.begin(), lines.end(),
                              std::string("OnTransferred called, Job Description:") + kSampleJob);
  ASSERT_TRUE(told != lines.end()) << testing::PrintToString(lines);
  EXPECT_EQ(std::count(told, lines.end(), *told), 1);
  EXPECT_EQ(std::find(told, lines.end(), "Completing job"), lines.end() - 1);
}

// A process killed while the server is still sending, the tool or the service: the job goes
// on, with the credentials of its URL when it has some, and they are nowhere on disk.
struct KilledCase {
  const char* claim;
  std::string user;  // none when empty
  std::string password;
};

void PrintTo(const KilledCase& killed, std::ostream* out) { *out << killed.claim; }

class KilledProcessTest : public BackgroundServiceTest,
                          public ::testing::WithParamInterface<KilledCase> {
 protected:
  // The URL of `name` at about `rate` bytes a second, behind Basic authentication when the
  // case has a user; the server's path for it in `*path`.
  std::string PacedUrl(const std::string& name, int rate, std::string* path) {
    const std::string pace = "rate=" + std::to_string(rate);
    if (GetParam().user.empty()) {
      *path = "/files/" + name;
      return server_->HttpUrl(*path + "?" + pace);
    }
    *path = "/auth/" + name;
    return "http://" + GetParam().user + ":" + GetParam().password +
           "@127.0.0.1:" + std::to_string(server_->http_port()) +
           FaultServer::AuthenticatedPath(name, GetParam().user, GetParam().password) + "&" + pace;
  }

  // No file of the sandbox holds the password or the user part, nor does the listing.
  void ExpectCredentialsNowhere(const std::string& listing) {
    if (GetParam().password.empty()) return;
    const std::string user_part = GetParam().user + ":" + GetParam().password;
    for (const std::string& top :
         {sandbox_.home(), sandbox_.state_home(), sandbox_.runtime_home(), sandbox_.work()}) {
      for (const auto& [path, bytes] : FilesUnder(top)) {
        EXPECT_THAT(bytes, Not(HasSubstr(GetParam().password))) << path;
        EXPECT_THAT(bytes, Not(HasSubstr(user_part))) << path;
      }
    }
    EXPECT_THAT(listing, Not(HasSubstr(GetParam().password)));
  }
};

TEST_P(KilledProcessTest, ToolKilledMidDownloadTheServiceFinishesAndTheNextRunCancels) {
  const std::string content = Serve("file.bin", 1'500'000, 11);
  std::string path;
  // About seven seconds: a poll sees it under way, and most of it comes after the kill.
  const std::string url = PacedUrl("file.bin", 200'000, &path);

  std::unique_ptr<QuilloryRun> killed = StartDownload(url, sandbox_.WorkPath("file.bin"));
  ASSERT_NE(killed, nullptr);
  killed->Kill();

  std::vector<ListedJob> jobs;
  EXPECT_TRUE(WaitForState(kSampleJob, "Transferred", &jobs))
      << "the job did not go on without the tool";
  ASSERT_THAT(jobs, SizeIs(1));
  EXPECT_EQ(jobs[0].bytes_done, content.size());
  // The whole file in the job's temporary file; the destination waits for Complete.
  const std::vector<std::string> entries = DirectoryEntries(sandbox_.work());
  ASSERT_THAT(entries, SizeIs(1));
  EXPECT_NE(entries[0], "file.bin");
  EXPECT_TRUE(ReadFile(sandbox_.WorkPath(entries[0])) == content)
      << "the temporary file differs from the served one";
  EXPECT_GE(server_->Record(path).body_bytes, content.size());
  std::string listing;
  Queue(&listing);
  ExpectCredentialsNowhere(listing);

  std::unique_ptr<QuilloryRun> next =
      QuilloryRun::RunToEnd(sandbox_, {server_->HttpUrl("/files/other.bin"), "other.bin"});
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->exit_status(), 0);
  EXPECT_THAT(next->output_lines(), ElementsAreArray(ListingOfTheSampleJob()));
  EXPECT_THAT(next->error_lines(), IsEmpty());
  EXPECT_THAT(DirectoryEntries(sandbox_.work()), IsEmpty());
  EXPECT_THAT(Queue(), IsEmpty());
}

TEST_P(KilledProcessTest, ServiceKilledWhileTheToolPollsIsStartedAgainAndGoesOn) {
  const std::string content = Serve("file.bin", 2 << 20, 12);
  const std::string local = sandbox_.WorkPath("file.bin");
  std::string path;
  std::unique_ptr<QuilloryRun> run = StartDownload(PacedUrl("file.bin", 300'000, &path), local);
  ASSERT_NE(run, nullptr);
  const pid_t first = StartedService(0);
  ASSERT_GT(first, 0);
  ASSERT_THAT(sandbox_.RunningServices(), ElementsAre(first));
  KillChild(first);

  ASSERT_TRUE(run->WaitForExit());
  DownloadTranscript transcript = ExpectDownloaded(*run, local, content);
  // It went on by itself: the job never failed on the way, not even for a moment.
  for (const std::vector<OutputLine>* lines : {&transcript.polls, &transcript.notifications}) {
    for (const OutputLine& line : *lines) {
      EXPECT_NE(line.kind, LineKind::kError) << line.text;
      EXPECT_NE(line.kind, LineKind::kOnJobError) << line.text;
    }
  }
  const std::vector<pid_t> started = sandbox_.LoggedServicePids();
  EXPECT_THAT(started, SizeIs(2)) << sandbox_.ServiceLog();
  // The new service went on from the bytes saved, not from the start.
  const FaultServer::PathRecord record = server_->Record(path);
  EXPECT_EQ(record.requests, 2);
  EXPECT_THAT(record.Header("Range"), testing::MatchesRegex("bytes=[1-9][0-9]*-"));
  EXPECT_TRUE(record.HasHeader("If-Range"));
  EXPECT_LT(record.body_bytes, 2 * content.size());
  std::string listing;
  Queue(&listing);
  ExpectCredentialsNowhere(listing);
}

INSTANTIATE_TEST_SUITE_P(
    BackgroundService, KilledProcessTest,
    ::testing::Values(KilledCase{"PlainUrl", "", ""},
                      KilledCase{"UrlWithCredentials", "quill-user", "Pw-7q3Zr9-secret"}),
    [](const ::testing::TestParamInfo<KilledCase>& param_info) { return param_info.param.claim; });

TEST_F(BackgroundServiceTest, TheToolAndAnotherClientShareOneService) {
  const std::string content = Serve("tool.bin", 1'500'000, 13);
  const std::string other = Serve("other.bin", 600'000, 14);
  const std::string local = sandbox_.WorkPath("tool.bin");
  std::unique_ptr<QuilloryRun> run =
      StartDownload(server_->HttpUrl("/files/tool.bin?rate=300000"), local);
  ASSERT_NE(run, nullptr);

  // The tool lists the queue only before it creates its job, so the second job can come now.
  Resume({CreateJob("other job", server_->HttpUrl("/files/other.bin?rate=300000"),
                    sandbox_.WorkPath("other.bin"))});
  std::vector<ListedJob> jobs;
  EXPECT_TRUE(WaitForQueue(
      [](const std::vector<ListedJob>& listed) { return Find(listed, "other job").bytes_done > 0; },
      &jobs))
      << "the second job did not move";
  const pid_t service = StartedService(0);
  EXPECT_THAT(sandbox_.RunningServices(), ElementsAre(service));

  ASSERT_TRUE(run->WaitForExit());
  ExpectDownloaded(*run, local, content);
  EXPECT_TRUE(WaitForState("other job", "Transferred", &jobs));
  EXPECT_EQ(Find(jobs, "other job").bytes_done, other.size());
  EXPECT_THAT(sandbox_.LoggedServicePids(), ElementsAre(service)) << sandbox_.ServiceLog();
}

TEST_F(BackgroundServiceTest, AHigherBackgroundPriorityMovesFirst) {
  const std::size_t size = 600'000;
  Serve("low.bin", size, 15);
  Serve("high.bin", size, 16);
  // About three seconds each.
  const std::string low = CreateJob("low job", server_->HttpUrl("/files/low.bin?rate=200000"),
                                    sandbox_.WorkPath("low.bin"), "low");
  const std::string high = CreateJob("high job", server_->HttpUrl("/files/high.bin?rate=200000"),
                                     sandbox_.WorkPath("high.bin"), "high");

  // The lower one is resumed first and gets under way; the higher one takes over.
  Resume({low, high});
  std::vector<ListedJob> jobs;
  ASSERT_TRUE(WaitForState("high job", "Transferred", &jobs));
  EXPECT_LT(Find(jobs, "low job").bytes_done, size / 2)
      << "the lower job moved alongside the higher one";
  EXPECT_TRUE(WaitForState("low job", "Transferred", &jobs)) << "the lower job never went on";
  EXPECT_EQ(Find(jobs, "low job").bytes_done, size);
}

TEST_F(BackgroundServiceTest, TwentyClientsStartingAtOnceLeaveOneService) {
  // Long enough that the service is still there to be counted once every client is done.
  sandbox_.SetVariable("QUILLORY_SERVICE_IDLE_SECONDS", "20");
  constexpr int kClients = 20;
  Serve("small.bin", 50'000, 17);
  std::vector<std::string> ids;
  for (int i = 0; i < kClients; ++i) {
    ids.push_back(CreateJob("job " + std::to_string(i), server_->HttpUrl("/files/small.bin"),
                            sandbox_.WorkPath("copy-" + std::to_string(i))));
  }
  ASSERT_THAT(sandbox_.LoggedServicePids(), IsEmpty()) << "creating a job started the service";

  const std::string go = sandbox_.home() + "/go";
  std::vector<std::unique_ptr<QuilloryRun>> clients;
  for (const std::string& id : ids) {
    clients.push_back(StartClient({"--after", go, "resume", id}));
    ASSERT_NE(clients.back(), nullptr);
  }
  ASSERT_TRUE(ReplaceFile(go, ""));
  for (const auto& client : clients) {
    ASSERT_TRUE(client->WaitForExit());
    EXPECT_EQ(client->exit_status(), 0);
    EXPECT_THAT(client->output_lines(), ElementsAre("resume 00000000"));
  }

  const std::vector<pid_t> started = sandbox_.LoggedServicePids();
  ASSERT_THAT(started, SizeIs(1)) << sandbox_.ServiceLog();
  EXPECT_THAT(sandbox_.RunningServices(), ElementsAre(started[0]));
  std::vector<ListedJob> jobs;
  EXPECT_TRUE(WaitForQueue(
      [](const std::vector<ListedJob>& listed) {
        if (listed.size() != kClients) return false;
        for (const ListedJob& job : listed) {
          if (job.state != "Transferred") return false;
        }
        return true;
      },
      &jobs))
      << testing::PrintToString(jobs.size());
  EXPECT_THAT(sandbox_.LoggedServicePids(), SizeIs(1));
}

TEST_F(BackgroundServiceTest, TheServiceEndsByItselfOnceIdle) {
  const std::string content = Serve("file.bin", 200'000, 18);
  const std::string local = sandbox_.WorkPath("file.bin");

  std::unique_ptr<QuilloryRun> run =
      QuilloryRun::RunToEnd(sandbox_, {server_->HttpUrl("/files/file.bin"), local});

  ExpectDownloaded(*run, local, content);
  const std::vector<pid_t> started = sandbox_.LoggedServicePids();
  ASSERT_THAT(started, SizeIs(1)) << "the download did not go through the service";
  // Its idle time is two seconds; it exits well, and takes its socket with it.
  EXPECT_EQ(WaitForChildExit(started[0], seconds(30)), 0) << sandbox_.ServiceLog();
  EXPECT_THAT(DirectoryEntries(sandbox_.runtime_home() + "/quillory"), IsEmpty());
}

TEST_F(BackgroundServiceTest, StoresSharingARuntimeDirectoryHaveAServiceEach) {
  // Another queue of the same user in the same session: its own state, the same runtime.
  QuillorySandbox other;
  other.SetVariable("XDG_RUNTIME_DIR", sandbox_.runtime_home());
  // About ten seconds, and five.
  const std::string first = Serve("first.bin", 3'000'000, 20);
  const std::string second = Serve("second.bin", 1'500'000, 21);
  const std::string first_local = sandbox_.WorkPath("first.bin");
  const std::string second_local = other.WorkPath("second.bin");

  std::unique_ptr<QuilloryRun> first_run =
      StartDownload(server_->HttpUrl("/files/first.bin?rate=300000"), first_local);
  ASSERT_NE(first_run, nullptr);
  const pid_t first_service = StartedService(0);
  ASSERT_GT(first_service, 0);
  std::unique_ptr<QuilloryRun> second_run =
      QuilloryRun::Start(other, {server_->HttpUrl("/files/second.bin?rate=300000"), second_local});
  ASSERT_NE(second_run, nullptr);

  // The second queue's service starts at once, beside the first one's: its run neither wakes
  // the first queue's service in vain nor waits for it to end.
  const auto deadline = std::chrono::steady_clock::now() + kQueueLimit;
  while (other.LoggedServicePids().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_THAT(other.LoggedServicePids(), SizeIs(1)) << other.ServiceLog();
  EXPECT_THAT(sandbox_.RunningServices(), ElementsAre(first_service)) << sandbox_.ServiceLog();
  EXPECT_THAT(other.RunningServices(), ElementsAre(other.LoggedServicePids()[0]));

  ASSERT_TRUE(first_run->WaitForExit());
  ASSERT_TRUE(second_run->WaitForExit());
  ExpectDownloaded(*first_run, first_local, first);
  ExpectDownloaded(*second_run, second_local, second);
  EXPECT_THAT(sandbox_.LoggedServicePids(), ElementsAre(first_service)) << sandbox_.ServiceLog();
  EXPECT_THAT(other.LoggedServicePids(), SizeIs(1)) << other.ServiceLog();
  for (const QuillorySandbox* queue : {&sandbox_, &other}) {
    EXPECT_THAT(queue->ServiceLog(), HasSubstr("transferring job"));
    EXPECT_FALSE(std::filesystem::exists(queue->state_home() + "/quillory/client.log"))
        << ReadFile(queue->state_home() + "/quillory/client.log");
  }
}

// libcurl's TLS library reads the configuration file that OPENSSL_CONF names as it is set up,
// so a process opens the file it is given when, and only when, it sets TLS up. The tool,
// whose download the service transfers, never does, though it links the transfers; the
// service does once it transfers.
TEST_F(BackgroundServiceTest, OnlyTheProcessThatTransfersSetsUpTls) {
  const std::string content = Serve("file.bin", 300'000, 20);
  const std::string local = sandbox_.WorkPath("file.bin");
  const std::string tool_configuration = sandbox_.home() + "/tool-openssl.cnf";
  const std::string service_configuration = sandbox_.home() + "/service-openssl.cnf";
  ASSERT_TRUE(ReplaceFile(tool_configuration, "# the tool's\n"));
  ASSERT_TRUE(ReplaceFile(service_configuration, "# the service's\n"));
  OpenWatch tool_tls(tool_configuration);
  OpenWatch service_tls(service_configuration);
  ASSERT_TRUE(tool_tls.watching() && service_tls.watching());

  // Started first, so that it has a file of its own, and busy long enough for the tool.
  std::unique_ptr<QuilloryRun> service = QuilloryRun::Start(
      sandbox_, {"--foreground"}, kServiceProgram,
      {"OPENSSL_CONF=" + service_configuration, "QUILLORY_SERVICE_IDLE_SECONDS=60"});
  ASSERT_NE(service, nullptr);
  // Its socket is the only entry of the runtime folder's quillory/.
  const auto listening = [&] {
    return !DirectoryEntries(sandbox_.runtime_home() + "/quillory").empty();
  };
  const auto deadline = std::chrono::steady_clock::now() + kQueueLimit;
  while (!listening() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_TRUE(listening()) << "the service does not listen";

  std::unique_ptr<QuilloryRun> run =
      QuilloryRun::RunToEnd(sandbox_, {server_->HttpUrl("/files/file.bin"), local}, {},
                            {"OPENSSL_CONF=" + tool_configuration});

  ExpectDownloaded(*run, local, content);
  EXPECT_THAT(sandbox_.LoggedServicePids(), IsEmpty()) << "the tool started a service of its own";
  EXPECT_FALSE(tool_tls.Opened()) << "the tool set TLS up, though the service transferred";
  EXPECT_TRUE(service_tls.Opened()) << "the service transferred without setting TLS up";
}

// A proxy that wants a login gets it from the service, which transfers, though the store
// keeps the proxy without it: the client hands the login over as it hands over a URL's.
struct ProxyLoginCase {
  const char* claim;
  bool https;  // through a tunnel (CONNECT), else a plain http request to the proxy
};

void PrintTo(const ProxyLoginCase& proxied, std::ostream* out) { *out << proxied.claim; }

constexpr char kProxyUser[] = "proxy-user";
constexpr char kProxyPassword[] = "Px-5e3cret-9wq";

class ProxyLoginTest : public BackgroundServiceTest,
                       public ::testing::WithParamInterface<ProxyLoginCase> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(MakeTestAuthority(certificates_.path(), &authority_));
    // Proxy and server in one: absolute targets and tunnels want the login, and a tunnel
    // leads to the server's own https port.
    proxy_ =
        FaultServer::Start(served_.path(), authority_.server.certificate, authority_.server.key,
                           std::string(kProxyUser) + ":" + kProxyPassword);
    ASSERT_NE(proxy_, nullptr);
  }

  // The tool's variables: the proxy with its login, and the test's authority to trust.
  std::vector<std::string> ClientVariables() const {
    const std::string proxy = std::string("http://") + kProxyUser + ":" + kProxyPassword +
                              "@127.0.0.1:" + std::to_string(proxy_->http_port());
    return {std::string(GetParam().https ? "https_proxy=" : "http_proxy=") + proxy,
            "CURL_CA_BUNDLE=" + authority_.authority_certificate};
  }

  std::string Url(const std::string& path) const {
    return GetParam().https ? proxy_->HttpsUrl(path) : proxy_->HttpUrl(path);
  }

  // What the proxy was asked for `path`: the tunnel to the server, or the request itself.
  FaultServer::PathRecord ProxyRecord(const std::string& path) const {
    return proxy_->Record(GetParam().https ? "127.0.0.1:" + std::to_string(proxy_->https_port())
                                           : path);
  }

  TemporaryDirectory certificates_;
  TestAuthority authority_;
  std::unique_ptr<FaultServer> proxy_;
};

TEST_P(ProxyLoginTest, TheServiceGoesThroughTheProxyWithItsLogin) {
  const std::string content = Serve("file.bin", 300'000, 30);
  const std::string local = sandbox_.WorkPath("file.bin");

  std::unique_ptr<QuilloryRun> run =
      QuilloryRun::RunToEnd(sandbox_, {Url("/files/file.bin"), local}, {}, ClientVariables());

  ExpectDownloaded(*run, local, content);
  EXPECT_THAT(sandbox_.LoggedServicePids(), SizeIs(1)) << "the service did not transfer";
  const FaultServer::PathRecord proxied = ProxyRecord("/files/file.bin");
  EXPECT_EQ(proxied.requests, 1);
  EXPECT_TRUE(proxied.HasHeader("Proxy-Authorization"));
  for (const auto& [path, bytes] : FilesUnder(sandbox_.state_home())) {
    EXPECT_THAT(bytes, Not(HasSubstr(kProxyPassword))) << path;
  }
}

INSTANTIATE_TEST_SUITE_P(BackgroundService, ProxyLoginTest,
                         ::testing::Values(ProxyLoginCase{"PlainHttp", false},
                                           ProxyLoginCase{"HttpsTunnel", true}),
                         [](const ::testing::TestParamInfo<ProxyLoginCase>& param_info) {
                           return param_info.param.claim;
                         });

// Mappings larger than this are a sanitizer's reserve of shadow memory, mostly never
// touched, not the heap of a service under test.
constexpr unsigned long long kLargestScannedMapping = 1ULL << 30;

// Whether the memory of process `pid` holds `secret` anywhere it can be read; nullopt when
// this process may not read it.
std::optional<bool> MemoryHolds(pid_t pid, const std::string& secret) {
  const std::string prefix = "/proc/" + std::to_string(pid);
  const int memory = open((prefix + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (memory < 0) return std::nullopt;
  std::istringstream maps(ReadFile(prefix + "/maps"));
  bool found = false;
  std::string line;
  std::vector<char> chunk(1 << 20);
  while (!found && std::getline(maps, line)) {
    unsigned long long begin = 0, end = 0;
    char permissions[5] = {};
    if (std::sscanf(line.c_str(), "%llx-%llx %4s", &begin, &end, permissions) != 3 ||
        permissions[0] != 'r' || line.find("[vvar") != std::string::npos ||
        line.find("[vsyscall]") != std::string::npos || end - begin > kLargestScannedMapping) {
      continue;
    }
    // Read in chunks that overlap by the secret's length, so that none is cut in two.
    for (unsigned long long at = begin; !found && at < end;) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<unsigned long long>(chunk.size(), end - at));
      const ssize_t got = pread(memory, chunk.data(), want, static_cast<off_t>(at));
      if (got <= 0) break;
      found = std::string_view(chunk.data(), static_cast<std::size_t>(got)).find(secret) !=
              std::string_view::npos;
      if (static_cast<std::size_t>(got) <= secret.size()) break;
      at += static_cast<std::size_t>(got) - secret.size();
    }
  }
  close(memory);
  return found;
}

// The service holds a job's logins while the job needs them, and not once a client has
// completed it: they are overwritten, not merely freed.
TEST_P(ProxyLoginTest, TheServiceForgetsTheLoginsOfAJobThatEnded) {
  const std::string content = Serve("file.bin", 1'200'000, 32);
  const std::string local = sandbox_.WorkPath("file.bin");
  const char kUrlPassword[] = "Url-7k2Pw-gone";
  // Started by the test, with nothing of the client's environment: what it holds of the
  // logins came over its channel.
  std::unique_ptr<QuilloryRun> service = QuilloryRun::Start(
      sandbox_, {"--foreground"}, kServiceProgram, {"QUILLORY_SERVICE_IDLE_SECONDS=60"});
  ASSERT_NE(service, nullptr);
  const auto deadline = std::chrono::steady_clock::now() + kQueueLimit;
  while (DirectoryEntries(sandbox_.runtime_home() + "/quillory").empty() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_THAT(sandbox_.RunningServices(), SizeIs(1));
  const pid_t service_pid = sandbox_.RunningServices()[0];

  // About four seconds through the proxy, behind Basic authentication of the server too.
  const std::string url =
      std::string(GetParam().https ? "https" : "http") + "://quill-user:" + kUrlPassword +
      "@127.0.0.1:" +
      std::to_string(GetParam().https ? proxy_->https_port() : proxy_->http_port()) +
      FaultServer::AuthenticatedPath("file.bin", "quill-user", kUrlPassword) + "&rate=300000";
  std::unique_ptr<QuilloryRun> run =
      QuilloryRun::Start(sandbox_, {url, local}, {}, ClientVariables());
  ASSERT_NE(run, nullptr);
  ASSERT_TRUE(run->WaitForOutputLine(IsUnderWay)) << "the download never got under way";
  const std::optional<bool> held = MemoryHolds(service_pid, kUrlPassword);
  if (!held) GTEST_SKIP() << "the service's memory cannot be read here";
  EXPECT_TRUE(*held) << "the scan does not see what the service holds";
  EXPECT_EQ(MemoryHolds(service_pid, kProxyPassword), true);

  ASSERT_TRUE(run->WaitForExit());
  ExpectDownloaded(*run, local, content);
  // The service sees the job leave at its next look at the store.
  const auto forgotten = std::chrono::steady_clock::now() + seconds(10);
  while ((MemoryHolds(service_pid, kUrlPassword) != false ||
          MemoryHolds(service_pid, kProxyPassword) != false) &&
         std::chrono::steady_clock::now() < forgotten) {
    std::this_thread::sleep_for(milliseconds(200));
  }
  EXPECT_EQ(MemoryHolds(service_pid, kUrlPassword), false);
  EXPECT_EQ(MemoryHolds(service_pid, kProxyPassword), false);
}

// When the service cannot run, the tool downloads by itself, and nothing is left running.
struct NoServiceCase {
  const char* claim;
  // Makes the service impossible in `sandbox`; false when the test cannot.
  bool (*prepare)(QuillorySandbox& sandbox);
};

void PrintTo(const NoServiceCase& no_service, std::ostream* out) { *out << no_service.claim; }

class NoServiceTest : public BackgroundServiceTest,
                      public ::testing::WithParamInterface<NoServiceCase> {};

TEST_P(NoServiceTest, TheToolTransfersByItself) {
  ASSERT_TRUE(GetParam().prepare(sandbox_));
  const std::string content = Serve("file.bin", 400'000, 19);
  const std::string local = sandbox_.WorkPath("file.bin");

  std::unique_ptr<QuilloryRun> run =
      QuilloryRun::RunToEnd(sandbox_, {server_->HttpUrl("/files/file.bin?rate=200000"), local});

  ExpectDownloaded(*run, local, content);
  EXPECT_THAT(sandbox_.LoggedServicePids(), IsEmpty());
  EXPECT_THAT(sandbox_.RunningServices(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    BackgroundService, NoServiceTest,
    ::testing::Values(
        NoServiceCase{"ExecutableMissing",
                      [](QuillorySandbox& sandbox) {
                        sandbox.SetVariable("QUILLORY_SERVICE_PROGRAM",
                                            sandbox.home() + "/missing/quillory-service");
                        return true;
                      }},
        NoServiceCase{"RuntimeDirectoryIsASymbolicLink",
                      [](QuillorySandbox& sandbox) {
                        const std::string elsewhere = sandbox.home() + "/elsewhere";
                        return mkdir(elsewhere.c_str(), 0700) == 0 &&
                               symlink(elsewhere.c_str(),
                                       (sandbox.runtime_home() + "/quillory").c_str()) == 0;
                      }},
        NoServiceCase{"RuntimeDirectoryOpenToOthers",
                      [](QuillorySandbox& sandbox) {
                        const std::string directory = sandbox.runtime_home() + "/quillory";
                        return mkdir(directory.c_str(), 0700) == 0 &&
                               chmod(directory.c_str(), 0777) == 0;
                      }}),
    [](const ::testing::TestParamInfo<NoServiceCase>& param_info) {
      return param_info.param.claim;
    });

}  // namespace
