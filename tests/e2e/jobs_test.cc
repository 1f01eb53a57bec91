// quillory-jobs end to end: the built program against nginx and the fault server on
// loopback, each test with its own queue, servers and ports.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "client/text_table.h"
#include "tests/e2e/quillory_run.h"
#include "tests/service/servers/fault_server.h"
#include "tests/service/servers/nginx_server.h"
#include "tests/service/servers/test_certificates.h"
#include "tests/service/servers/test_files.h"

namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// The ids in `list --json` (or one job's `show --json`), in order.
std::vector<std::string> JsonIds(const std::string& json) {
  // 36 characters are 32 hex digits and 4 dashes, as in {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}.
  // The group takes the braces in, so a result can be passed back to the program as it is.
  // Lower-case digits do not match.
  static const std::regex kId("\"id\":\"(\\{[0-9A-F-]{36}\\})\"");
  std::vector<std::string> ids;
  // The iterator keeps a pointer to the expression, so kId must outlive the loop; a
  // default-constructed iterator marks the end.
  for (auto match = std::sregex_iterator(json.begin(), json.end(), kId);
       match != std::sregex_iterator(); ++match) {
    ids.push_back((*match)[1]);
  }
  return ids;
}

// Ends each line with a newline, the last one too; no lines give an empty string. It serves
// failure messages and checks that look at the output as one text.
std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// GoogleTest builds a new fixture for each test, so no job or served file passes from one test to
// another. Servers are locals of the tests and are destroyed before the folder they serve.
class JobsTest : public ::testing::Test {
 protected:
  // Hands the content back so that a test can write the file and keep the expected bytes in one
  // statement.
  std::string Serve(const std::string& name, const std::string& content) {
    EXPECT_TRUE(ReplaceFile(served_.Join(name), content));
    return content;
  }
  const std::string& served_directory() const { return served_.path(); }

  // quillory-jobs with `arguments`, to its end.
  std::unique_ptr<QuilloryRun> Jobs(const std::vector<std::string>& arguments,
                                    const std::vector<std::string>& environment = {}) {
    std::unique_ptr<QuilloryRun> run =
        QuilloryRun::RunToEnd(sandbox, arguments, kJobsProgram, environment);
    // EXPECT, because ASSERT returns without a value and compiles only in functions returning
    // void.
    EXPECT_NE(run, nullptr);
    return run;
  }

  // The ids of the queue's jobs, as `list --json` gives them.
  std::vector<std::string> QueueIds() {
    std::unique_ptr<QuilloryRun> list = Jobs({"list", "--json"});
    EXPECT_EQ(list->exit_status(), 0) << Joined(list->error_lines());
    const std::string json = Joined(list->output_lines());
    // Without this check, output of some other shape would yield no ids and pass for an empty
    // queue in the many tests that expect one.
    EXPECT_THAT(json, StartsWith("{\"format\":1,\"jobs\":["));
    return JsonIds(json);
  }

  // The id that `add` printed.
  std::string Add(const std::vector<std::string>& arguments) {
    // The words after `add` go through unchanged, so callers give options first and then the URL
    // and FILE pairs.
    std::vector<std::string> words = {"add"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::unique_ptr<QuilloryRun> add = Jobs(words);
    EXPECT_EQ(add->exit_status(), 0) << Joined(add->error_lines());
    EXPECT_EQ(add->output_lines().size(), 1u);
    // front() on an empty vector is undefined; the size check above has already failed the test in
    // that case.
    return add->output_lines().empty() ? "" : add->output_lines().front();
  }

  // Every run of a test is given this one sandbox, which is how a later `list`, `show` or `wait`
  // finds the job an earlier run added.
  QuillorySandbox sandbox;

 private:
  TemporaryDirectory served_;
};

TEST_F(JobsTest, GetPutsTheFileInPlaceByteExactAndLeavesNoJob) {
  const std::string content = Serve("get.bin", RandomContent(3 << 20, 11));
  std::unique_ptr<NginxServer> nginx = NginxServer::Start(served_directory());
  ASSERT_NE(nginx, nullptr);
  const std::string local = sandbox.WorkPath("get.bin");

  std::unique_ptr<QuilloryRun> get = Jobs({"get", nginx->Url("/get.bin"), local});

  EXPECT_EQ(get->exit_status(), 0) << Joined(get->error_lines());
  // Progress goes to the error stream, which leaves standard output empty even when the download
  // succeeds.
  EXPECT_THAT(get->output_lines(), IsEmpty());
  // Without a terminal: plain progress lines, the last one the transferred job.
  ASSERT_FALSE(get->error_lines().empty());
  EXPECT_THAT(get->error_lines().back(), StartsWith("Transferred: 100%"));
  // Comparing inside EXPECT_TRUE keeps a failure from printing 3 MiB of random bytes, as EXPECT_EQ
  // would.
  EXPECT_TRUE(ReadFile(local) == content) << "not the served bytes: " << local;
  // The exact listing also catches a temporary file left beside the destination.
  EXPECT_THAT(DirectoryEntries(sandbox.work()), ElementsAre("get.bin"));
  EXPECT_THAT(QueueIds(), IsEmpty());
}

TEST_F(JobsTest, GetOfAMissingFileFailsWithTheServiceTextAndLeavesNoJob) {
  std::unique_ptr<NginxServer> nginx = NginxServer::Start(served_directory());
  ASSERT_NE(nginx, nullptr);
  const std::string url = nginx->Url("/missing.bin");

  std::unique_ptr<QuilloryRun> get = Jobs({"get", url, sandbox.WorkPath("missing.bin")});

  EXPECT_EQ(get->exit_status(), 1);
  ASSERT_FALSE(get->error_lines().empty());
  // Only the last line is checked, since progress lines may come before the error.
  EXPECT_THAT(get->error_lines().back(),
              AllOf(StartsWith("quillory-jobs: cannot download " + url + ": "),
                    HasSubstr("answered with HTTP status 404 (Not Found).")));
  EXPECT_THAT(QueueIds(), IsEmpty());
  EXPECT_THAT(DirectoryEntries(sandbox.work()), IsEmpty());
}

TEST_F(JobsTest, GetFromAServerWhoseCertificateDoesNotVerifyFailsAndLeavesNoJob) {
  Serve("tls.bin", "secret bytes");
  // The key and certificate get a folder of their own, outside the one being served.
  TemporaryDirectory certificates;
  CertificateFiles self_signed;
  ASSERT_TRUE(MakeSelfSignedCertificate(certificates.path(), &self_signed));
  std::unique_ptr<FaultServer> server =
      FaultServer::Start(served_directory(), self_signed.certificate, self_signed.key);
  ASSERT_NE(server, nullptr);
  const std::string url = server->HttpsUrl("/files/tls.bin");

  // With --quiet there are no progress lines, so the error must be the one and only line.
  std::unique_ptr<QuilloryRun> get = Jobs({"get", "--quiet", url, sandbox.WorkPath("tls.bin")});

  EXPECT_EQ(get->exit_status(), 1);
  ASSERT_EQ(get->error_lines().size(), 1u) << Joined(get->error_lines());
  EXPECT_THAT(get->error_lines()[0], StartsWith("quillory-jobs: cannot download " + url + ": "));
  EXPECT_THAT(QueueIds(), IsEmpty());
  EXPECT_THAT(DirectoryEntries(sandbox.work()), IsEmpty());
}

TEST_F(JobsTest, GetWaitsThroughATransientErrorShowingWhyUpToItsTimeout) {
  Serve("busy.bin", "later");
  std::unique_ptr<FaultServer> server = FaultServer::Start(served_directory());
  ASSERT_NE(server, nullptr);
  // The file does exist; the status in the query is what makes the server answer 503.
  const std::string url = server->HttpUrl("/files/busy.bin?status=503");

  // A 503 is retried instead of ending the job, so it is the 3 second timeout that ends this run.
  std::unique_ptr<QuilloryRun> get =
      Jobs({"get", "--timeout", "3", url, sandbox.WorkPath("busy.bin")});

  EXPECT_EQ(get->exit_status(), 1);
  // The plain progress lines say why it waits and when the service tries again.
  EXPECT_THAT(get->error_lines(),
              Contains(testing::MatchesRegex("Transient Error: .*503.*\\(next try in .*\\)")))
      << Joined(get->error_lines());
  ASSERT_FALSE(get->error_lines().empty());
  EXPECT_THAT(
      get->error_lines().back(),
      AllOf(StartsWith("quillory-jobs: gave up after 3 s of errors: cannot download " + url),
            HasSubstr("503")));
  // Giving up must also remove the job, or the service would go on retrying it after `get` has
  // ended.
  EXPECT_THAT(QueueIds(), IsEmpty());
}

TEST_F(JobsTest, GetToAFolderThatDoesNotExistSaysWhyAndLeavesNoJob) {
  Serve("a.bin", "a");
  std::unique_ptr<NginxServer> nginx = NginxServer::Start(served_directory());
  ASSERT_NE(nginx, nullptr);

  std::unique_ptr<QuilloryRun> get =
      Jobs({"get", nginx->Url("/a.bin"), sandbox.WorkPath("no/such/folder/a.bin")});

  EXPECT_EQ(get->exit_status(), 1);
  // A single line even without --quiet: the failure comes while the job is being added, before
  // there is progress to show. Hence "cannot add" below, not "cannot download".
  ASSERT_EQ(get->error_lines().size(), 1u) << Joined(get->error_lines());
  EXPECT_THAT(get->error_lines()[0],
              AllOf(StartsWith("quillory-jobs: cannot add "), HasSubstr("local file name")));
  EXPECT_THAT(QueueIds(), IsEmpty());
}

TEST_F(JobsTest, AddOfThreeFilesThenWaitCompleteDeliversThemAll) {
  std::vector<std::string> contents;
  std::vector<std::string> arguments = {"--name", "three"};
  std::unique_ptr<NginxServer> nginx;
  for (int i = 0; i < 3; ++i) {
    const std::string name = "part" + std::to_string(i) + ".bin";
    // The files are 500000, 1000000 and 1500000 bytes long, so content delivered under the wrong
    // name cannot compare equal.
    contents.push_back(Serve(name, RandomContent((i + 1) * 500000, 20 + i)));
  }
  nginx = NginxServer::Start(served_directory());
  ASSERT_NE(nginx, nullptr);
  for (int i = 0; i < 3; ++i) {
    const std::string name = "part" + std::to_string(i) + ".bin";
    // The URLs need the running server, hence a second loop. The arguments end up as --name three,
    // then URL and FILE in turn, eight words in all.
    arguments.push_back(nginx->Url("/" + name));
    arguments.push_back(sandbox.WorkPath(name));
  }

  const std::string id = Add(arguments);
  // ASSERT, because the `wait` below makes sense only with a real id.
  ASSERT_THAT(id, testing::MatchesRegex("\\{[0-9A-F-]{36}\\}"));
  std::unique_ptr<QuilloryRun> wait = Jobs({"wait", "--complete", "--quiet", id});

  EXPECT_EQ(wait->exit_status(), 0) << Joined(wait->error_lines());
  EXPECT_THAT(wait->error_lines(), IsEmpty());
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(ReadFile(sandbox.WorkPath("part" + std::to_string(i) + ".bin")) == contents[i])
        << i;
  }
  EXPECT_THAT(QueueIds(), IsEmpty());
}

TEST_F(JobsTest, AddCompleteIsPutInPlaceByTheServiceWithNoClientRunning) {
  const std::string content = Serve("later.bin", RandomContent(400000, 30));
  std::unique_ptr<FaultServer> server = FaultServer::Start(served_directory());
  ASSERT_NE(server, nullptr);
  const std::string local = sandbox.WorkPath("later.bin");

  // 400000 bytes at 400000 bytes a second take about a second, so `add` can return well before the
  // transfer ends.
  Add({"--complete", server->HttpUrl("/files/later.bin?rate=400000"), local});

  // Nothing of quillory-jobs runs now: the service alone puts the file in place.
  const auto deadline = std::chrono::steady_clock::now() + kRunLimit;
  // Polls ten times a second. Running out of time only ends the loop; the comparison after it is
  // what fails the test.
  while (ReadFile(local) != content && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(ReadFile(local) == content) << "not the served bytes: " << local;
  EXPECT_THAT(QueueIds(), IsEmpty());
}

TEST_F(JobsTest, CtrlCDuringGetDetachesAndALaterWaitCollectsTheFile) {
  // 1048576 bytes at 150000 a second take about 7 seconds, which leaves time to interrupt the
  // transfer midway.
  const std::string content = Serve("slow.bin", RandomContent(1 << 20, 40));
  std::unique_ptr<FaultServer> server = FaultServer::Start(served_directory());
  ASSERT_NE(server, nullptr);
  const std::string local = sandbox.WorkPath("slow.bin");
  // Start returns while the program still runs, which RunToEnd would not, so the test can signal
  // it.
  std::unique_ptr<QuilloryRun> get = QuilloryRun::Start(
      sandbox, {"get", server->HttpUrl("/files/slow.bin?rate=150000"), local}, kJobsProgram);
  ASSERT_NE(get, nullptr);

  // A progress line of the transfer under way.
  ASSERT_TRUE(get->WaitForErrorLine([](const std::string& line) {
    return std::regex_match(line, std::regex("[0-9]+% .* of 1\\.0 MiB.*"));
  })) << Joined(get->error_lines());
  // Sent only after a progress line was seen: by then the job exists and there is something to
  // detach from.
  get->Signal(SIGINT);
  ASSERT_TRUE(get->WaitForExit());

  // 128 plus 2, the number of SIGINT: the shell convention for a program ended by Ctrl-C.
  EXPECT_EQ(get->exit_status(), 130);
  const std::vector<std::string> ids = QueueIds();
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_THAT(get->error_lines(), Contains("quillory-jobs: detached: the job " + ids[0] +
                                           " goes on in the background"));
  EXPECT_THAT(get->error_lines(), Contains(HasSubstr("quillory-jobs wait --complete " + ids[0])));
  // The transfer goes on between the commands, so any state of a healthy job will do; an error or
  // a suspended job fails.
  std::unique_ptr<QuilloryRun> show = Jobs({"show", ids[0]});
  EXPECT_THAT(
      show->output_lines(),
      Contains(testing::MatchesRegex("State: +(Transferring|Queued|Connecting|Transferred)")));

  std::unique_ptr<QuilloryRun> wait = Jobs({"wait", "--complete", ids[0]});

  EXPECT_EQ(wait->exit_status(), 0) << Joined(wait->error_lines());
  EXPECT_TRUE(ReadFile(local) == content) << "not the served bytes: " << local;
  EXPECT_THAT(QueueIds(), IsEmpty());
}

TEST_F(JobsTest, GetUnderATerminalRedrawsOneLineInPlace) {
  // 600000 / 1024 = 585.94, the 585.9 KiB expected on the screen below. At 400000 bytes a second
  // the download lasts about 1.5 seconds, enough for several redraws.
  const std::string content = Serve("tty.bin", RandomContent(600000, 50));
  std::unique_ptr<FaultServer> server = FaultServer::Start(served_directory());
  ASSERT_NE(server, nullptr);
  const std::string local = sandbox.WorkPath("tty.bin");
  // script hands the command to a shell; the single quotes keep it from treating the ? of the URL
  // as a wildcard.
  const std::string command = std::string("'") + kJobsProgram + "' get '" +
                              server->HttpUrl("/files/tty.bin?rate=400000") + "' '" + local + "'";

  // script runs the command on a pseudo-terminal: -q drops its own messages, -e returns the
  // command's exit status, -c gives the command, and /dev/null takes the transcript.
  std::unique_ptr<QuilloryRun> script = QuilloryRun::RunToEnd(
      sandbox, {"-qec", command, "/dev/null"}, "/usr/bin/script", {"COLUMNS=70"});

  ASSERT_NE(script, nullptr);
  EXPECT_EQ(script->exit_status(), 0) << Joined(script->output_lines());
  EXPECT_TRUE(ReadFile(local) == content) << "not the served bytes: " << local;
  // The terminal got one line, redrawn: carriage returns and erases, ending with the
  // transferred job and a line break.
  const std::string screen = Joined(script->output_lines());
  EXPECT_GE(std::count(screen.begin(), screen.end(), '\r'), 3) << screen;
  // Erases to the end of the line, so that a shorter text leaves no tail of a longer one.
  EXPECT_THAT(screen, HasSubstr("\033[K"));
  EXPECT_THAT(screen, HasSubstr("\rTransferred: 100% 585.9 KiB of 585.9 KiB\033[K"));
  EXPECT_THAT(screen,
              testing::ContainsRegex("\r[0-9]+% [0-9.]+ KiB of 585\\.9 KiB, [0-9.]+ KiB/s"));
}

TEST_F(JobsTest, ListFitsEightyColumnsWithoutATerminalAndTheWidthOfColumns) {
  Serve("s.bin", RandomContent(100000, 60));
  std::unique_ptr<FaultServer> server = FaultServer::Start(served_directory());
  ASSERT_NE(server, nullptr);
  // Put in the name, the URL and the file name, so each alone is wider than 80 columns. The
  // longest file name is 155 bytes, within the usual limit of 255.
  const std::string padding(150, 'p');
  for (int i = 0; i < 3; ++i) {
    Add({"--name", "job number " + std::to_string(i) + " " + padding,
         server->HttpUrl("/files/s.bin?rate=1000&pad=" + padding),
         sandbox.WorkPath(padding + std::to_string(i) + ".bin")});
  }

  std::unique_ptr<QuilloryRun> narrow = Jobs({"list"}, {"COLUMNS="});
  std::unique_ptr<QuilloryRun> wider = Jobs({"list"}, {"COLUMNS=120"});
  std::unique_ptr<QuilloryRun> wide = Jobs({"list", "--wide"}, {"COLUMNS="});

  ASSERT_EQ(narrow->exit_status(), 0) << Joined(narrow->error_lines());
  // A header and three jobs: a row wrapped onto a second line would break the count.
  ASSERT_EQ(narrow->output_lines().size(), 4u);
  EXPECT_THAT(narrow->output_lines()[0], StartsWith("ID        STATE"));
  for (const std::string& line : narrow->output_lines()) {
    EXPECT_LE(DisplayWidth(line), 80u) << line;
    EXPECT_THAT(line, Not(HasSubstr(padding)));
  }
  // A table still held to 80 columns would pass the limit of 120 as well; a line over 100 shows
  // that the extra width is used.
  std::size_t widest = 0;
  for (const std::string& line : wider->output_lines()) {
    EXPECT_LE(DisplayWidth(line), 120u) << line;
    widest = std::max(widest, DisplayWidth(line));
  }
  EXPECT_GT(widest, 100u);
  ASSERT_EQ(wide->output_lines().size(), 4u);
  // The three jobs share one URL, so this holds whichever is listed first.
  EXPECT_THAT(wide->output_lines()[1],
              HasSubstr(server->HttpUrl("/files/s.bin?rate=1000&pad=" + padding)));
  // At 1000 bytes a second each job needs about 100 seconds, so all three are still there to
  // cancel.
  for (const std::string& id : QueueIds()) EXPECT_EQ(Jobs({"cancel", id})->exit_status(), 0);
  EXPECT_THAT(QueueIds(), IsEmpty());
}

TEST_F(JobsTest, JobsAreNamedByIdPrefixOrUniqueNameAndAmbiguityListsThem) {
  Serve("s.bin", RandomContent(100000, 70));
  std::unique_ptr<FaultServer> server = FaultServer::Start(served_directory());
  ASSERT_NE(server, nullptr);
  const std::string url = server->HttpUrl("/files/s.bin?rate=1000");
  const std::string twin1 = Add({"--name", "twin", url, sandbox.WorkPath("t1")});
  const std::string twin2 = Add({"--name", "twin", url, sandbox.WorkPath("t2")});
  const std::string solo = Add({"--name", "solo", "--priority", "low", url, sandbox.WorkPath("s")});
  // The first `count` hex digits of an id, without braces and dashes: {1234ABCD-56EF-...} with 10
  // gives 1234ABCD56. The cast is needed because isxdigit is undefined for negative values.
  const auto digits = [](const std::string& id, std::size_t count) {
    std::string hex;
    for (char c : id) {
      if (std::isxdigit(static_cast<unsigned char>(c))) hex += c;
    }
    return hex.substr(0, count);
  };

  std::unique_ptr<QuilloryRun> ambiguous = Jobs({"show", "--name", "twin"});
  EXPECT_EQ(ambiguous->exit_status(), 3);
  ASSERT_EQ(ambiguous->error_lines().size(), 1u);
  EXPECT_THAT(ambiguous->error_lines()[0],
              AllOf(StartsWith("quillory-jobs: the name \"twin\" names 2 jobs: "),
                    HasSubstr(digits(twin1, 8)), HasSubstr(digits(twin2, 8))));

  std::unique_ptr<QuilloryRun> by_name = Jobs({"show", "--json", "--name", "solo"});
  EXPECT_EQ(by_name->exit_status(), 0) << Joined(by_name->error_lines());
  EXPECT_THAT(JsonIds(Joined(by_name->output_lines())), ElementsAre(solo));
  EXPECT_THAT(Joined(by_name->output_lines()), HasSubstr("\"priority\":\"low\""));

  // A prefix of the solo job long enough to be its own.
  std::size_t length = 4;
  // Grows the prefix until it differs from both twins: with solo 1A2B3C and a twin 1A2B9F, four
  // digits agree and five do not, so length becomes 5.
  while (digits(twin1, length) == digits(solo, length) ||
         digits(twin2, length) == digits(solo, length)) {
    ++length;
  }
  EXPECT_EQ(Jobs({"priority", digits(solo, length), "high"})->exit_status(), 0);
  EXPECT_EQ(Jobs({"suspend", digits(solo, length)})->exit_status(), 0);
  std::unique_ptr<QuilloryRun> shown = Jobs({"show", digits(solo, length)});
  EXPECT_THAT(shown->output_lines(), Contains(testing::MatchesRegex("Priority: +high")));
  EXPECT_THAT(shown->output_lines(), Contains(testing::MatchesRegex("State: +Suspended")));

  // Three digits are refused as a usage error, status 2, and not looked up, which would give 3.
  // That is why the prefix above starts at 4.
  EXPECT_EQ(Jobs({"show", digits(solo, 3)})->exit_status(), 2);
  // A prefix meant to match nothing: 0000, or FFFF when one of the three ids begins with 0000.
  std::string unknown = "0000";
  for (const std::string& id : {twin1, twin2, solo}) {
    if (digits(id, 4) == unknown) unknown = "FFFF";
  }
  std::unique_ptr<QuilloryRun> nobody = Jobs({"cancel", unknown});
  EXPECT_EQ(nobody->exit_status(), 3);
  EXPECT_THAT(Joined(nobody->error_lines()),
              AllOf(HasSubstr("no job has the id"), HasSubstr("solo")));

  // Ids and a name may be mixed in one command. The second cancel of solo then gets status 3, the
  // same as an id that was never there.
  EXPECT_EQ(Jobs({"cancel", twin1, twin2, "--name", "solo"})->exit_status(), 0);
  EXPECT_THAT(QueueIds(), IsEmpty());
  EXPECT_EQ(Jobs({"cancel", solo})->exit_status(), 3);
}

TEST_F(JobsTest, UsageErrorsAndHelp) {
  std::unique_ptr<QuilloryRun> wrong = Jobs({"get", "only-a-url"});
  // The exit statuses these tests rely on: 0 success, 1 a failed `get`, 2 wrong usage, 3 no single
  // job matched, 4 refused by the service, 130 interrupted.
  EXPECT_EQ(wrong->exit_status(), 2);
  EXPECT_THAT(wrong->error_lines(), Contains("quillory-jobs: get takes one URL and one FILE"));
  std::unique_ptr<QuilloryRun> help = Jobs({"wait", "--help"});
  // Asked-for help is a success and goes to standard output, unlike the usage error above.
  EXPECT_EQ(help->exit_status(), 0);
  EXPECT_THAT(help->output_lines(), Contains(StartsWith("usage: quillory-jobs wait")));
  // Other users' queues are theirs alone: the service refuses, and says so.
  std::unique_ptr<QuilloryRun> all = Jobs({"list", "--all"});
  EXPECT_EQ(all->exit_status(), 4);
  EXPECT_THAT(all->error_lines(), ElementsAre(StartsWith("quillory-jobs: cannot list the jobs: ")));
}

}  // namespace
