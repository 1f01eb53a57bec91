// Complete: the delivered file has its mode the moment it has its name; a Complete cut short
// after its rename is finished by the next one; a failed one says which file and why, and
// leaves the download where it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "service/files/temporary_file.h"
#include "service/jobs/job_state_machine.h"
#include "service/jobs/locked_job_store.h"
#include "service/names/refusal_note.h"
#include "service/notify/notifier.h"
#include "service/store/clocks.h"
#include "service/store/sqlite_job_store.h"
#include "service/store/store_errors.h"
#include "service/text/wide_text.h"
#include "tests/service/servers/private_mounts.h"
#include "tests/service/servers/scratch_file_system.h"
#include "tests/service/servers/test_files.h"

namespace {

constexpr GUID kJob = {0x600d, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};

mode_t ModeOf(const std::string& path) {
  struct stat status {};
  return lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

bool Exists(const std::string& path) {
  struct stat status {};
  return lstat(path.c_str(), &status) == 0;
}

bool HasAttributes(const std::string& path) {
  char names[256];
  return llistxattr(path.c_str(), names, sizeof names) > 0;
}

// The umask as a newly created file gets it.
mode_t NewFileMode() {
  const mode_t mask = umask(022);
  umask(mask);
  return 0666 & ~mask;
}

// A job whose one file is transferred into its temporary file beside `local_name`, over a
// store at `store_path`.
class TransferredJob {
 public:
  TransferredJob(const std::string& store_path, const std::string& local_name)
      : content_(RandomContent(64 << 10, 5)) {
    std::unique_ptr<JobStore> opened;
    EXPECT_EQ(OpenSqliteJobStore(store_path, &opened), S_OK);
    if (!opened) return;
    store_ = std::make_unique<LockedJobStore>(std::move(opened));
    moves_ = std::make_unique<JobStateMachine>(store_.get(), &notifier_, ServiceLimits());
    int fd = -1;
    EXPECT_EQ(CreateTemporaryFile(local_name, &temporary_, &fd), S_OK);
    EXPECT_EQ(write(fd, content_.data(), content_.size()), static_cast<ssize_t>(content_.size()));
    close(fd);
    JobRecord job;
    job.id = kJob;
    job.state = BG_JOB_STATE_TRANSFERRED;
    job.file_count = 1;
    job.completion_time = FileTimeNow();
    FileRecord file;
    file.local_name = Utf8ToUtf16(local_name);
    file.remote_name = u"http://127.0.0.1:9/file.bin";
    file.temporary_name = temporary_;
    file.bytes_total = file.filled = content_.size();
    file.transferred = true;
    EXPECT_EQ(store_->Write([&](JobStore* store) -> HRESULT {
      if (HRESULT hr = store->InsertJob(job); FAILED(hr)) return hr;
      return store->InsertFile(job.id, file);
    }),
              S_OK);
  }

  bool ready() const { return moves_ != nullptr && !temporary_.empty(); }
  JobStateMachine& moves() { return *moves_; }
  const std::string& temporary() const { return temporary_; }
  const std::string& content() const { return content_; }

  BG_JOB_STATE State() {
    JobRecord job;
    store_->Read([&](JobStore* store) { return store->LoadJob(kJob, &job); });
    return job.state;
  }

 private:
  std::string content_;
  std::string temporary_;
  Notifier notifier_{nullptr};
  std::unique_ptr<LockedJobStore> store_;
  std::unique_ptr<JobStateMachine> moves_;
};

TEST(Complete, DeliversTheFileWithItsModeAndNoMarkLeft) {
  TemporaryDirectory directory;
  const std::string local_name = directory.Join("file.bin");
  TransferredJob job(directory.Join("jobs.sqlite"), local_name);
  ASSERT_TRUE(job.ready());
  EXPECT_EQ(job.moves().Complete(kJob), S_OK);
  EXPECT_EQ(ReadFile(local_name), job.content());
  EXPECT_EQ(ModeOf(local_name), NewFileMode());
  EXPECT_FALSE(Exists(job.temporary()));
  EXPECT_FALSE(HasAttributes(local_name));
  EXPECT_EQ(job.State(), BG_JOB_STATE_ACKNOWLEDGED);
}

// The rename made, the commit not: the store's file system filled up in between. The next
// Complete finds the file delivered and finishes the job.
TEST(Complete, CutShortBetweenItsRenameAndItsCommitIsFinishedByTheNext) {
  TemporaryDirectory downloads;
  const std::string local_name = downloads.Join("file.bin");
  std::string why;
  const std::optional<std::string> result = RunOnScratchFileSystem(
      {},
      [&](ScratchFileSystem& file_system) -> std::string {
        TransferredJob job(file_system.Join("jobs.sqlite"), local_name);
        if (!job.ready()) return "no job";
        if (!file_system.Fill()) return "not filled";
        const HRESULT cut = job.moves().Complete(kJob);
        file_system.Unfill();
        std::string found =
            cut == kStoreFull ? "cut short" : "first Complete gave " + std::to_string(cut);
        if (ReadFile(local_name) != job.content()) found += ", not delivered";
        if (ModeOf(local_name) != NewFileMode()) found += ", delivered with another mode";
        const HRESULT again = job.moves().Complete(kJob);
        if (again != S_OK) found += ", the next Complete gave " + std::to_string(again);
        if (job.State() != BG_JOB_STATE_ACKNOWLEDGED) found += ", not acknowledged";
        if (ReadFile(local_name) != job.content()) found += ", lost";
        if (HasAttributes(local_name)) found += ", marked";
        return found;
      },
      &why);
  if (!result) GTEST_SKIP() << why;
  EXPECT_EQ(*result, "cut short");
}

// Where a Complete meets its obstacle.
enum class Attempt {
  kHere,
  kUnderAMount,    // a file is mounted over the destination, in a private namespace
  kAsAnotherUser,  // in a child that runs as nobody, whose the obstacle is not
};

// What stands in the destination's way, and what the text must say besides its name.
struct Obstacle {
  const char* claim;
  const char* cause;
  // Puts the obstacle at `local_name`, in a folder of its own that it may change; false
  // skips the case.
  bool (*place)(const std::string& local_name);
  Attempt attempt;
};

void PrintTo(const Obstacle& obstacle, std::ostream* out) { *out << obstacle.claim; }

constexpr uid_t kNobody = 65534;

// Runs `attempt` in a child that runs as nobody; nullopt when this process cannot switch.
std::optional<std::string> RunAsNobody(const std::function<std::string()>& attempt) {
  if (geteuid() != 0) return std::nullopt;
  int channel[2];
  if (pipe(channel) != 0) return std::nullopt;
  const pid_t child = fork();
  if (child == 0) {
    close(channel[0]);
    if (setresgid(kNobody, kNobody, kNobody) != 0 || setresuid(kNobody, kNobody, kNobody) != 0) {
      _exit(1);
    }
    const std::string text = attempt();
    const bool sent =
        write(channel[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    _exit(sent ? 0 : 1);
  }
  close(channel[1]);
  std::string text;
  char chunk[4096];
  ssize_t got;
  while ((got = read(channel[0], chunk, sizeof chunk)) > 0) {
    text.append(chunk, static_cast<std::size_t>(got));
  }
  close(channel[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

class CompleteFailureTest : public ::testing::TestWithParam<Obstacle> {};

TEST_P(CompleteFailureTest, NamesTheFileAndTheCauseAndLeavesTheDownload) {
  TemporaryDirectory directory;
  const std::string folder = directory.Join("folder");
  const std::string store = directory.Join("store");
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(store.c_str(), 0700), 0);
  const std::string local_name = folder + "/file.bin";
  if (!GetParam().place(local_name)) GTEST_SKIP() << "needs root to give the file away";
  auto attempt = [&]() -> std::string {
    TransferredJob job(store + "/jobs.sqlite", local_name);
    if (!job.ready()) return "no job";
    const HRESULT hr = job.moves().Complete(kJob);
    if (SUCCEEDED(hr)) return "completed";
    const std::string text = Utf16ToUtf8(TakeRefusalNote(hr));
    std::string found;
    if (text.find(local_name) == std::string::npos) found += "no name in: " + text + "; ";
    if (text.find(GetParam().cause) == std::string::npos) found += "no cause in: " + text + "; ";
    if (text.find(job.temporary()) == std::string::npos) found += "no download in: " + text + "; ";
    if (ReadFile(job.temporary()) != job.content()) found += "the download is gone; ";
    if (ModeOf(job.temporary()) != 0600) found += "the download's mode changed; ";
    if (HasAttributes(job.temporary())) found += "the download is marked; ";
    if (job.State() != BG_JOB_STATE_TRANSFERRED) found += "the job moved; ";
    return found.empty() ? "failed as it should" : found;
  };
  std::optional<std::string> result;
  switch (GetParam().attempt) {
    case Attempt::kHere:
      result = attempt();
      break;
    case Attempt::kUnderAMount: {
      const std::string source = directory.Join("mounted");
      ASSERT_TRUE(ReplaceFile(source, "another file"));
      result = RunWithPrivateMounts({{source, local_name}}, attempt);
      if (!result) GTEST_SKIP() << "needs private mount namespaces";
      break;
    }
    case Attempt::kAsAnotherUser:
      ASSERT_EQ(chmod(directory.path().c_str(), 0755), 0);
      ASSERT_EQ(chown(store.c_str(), kNobody, kNobody), 0);
      result = RunAsNobody(attempt);
      if (!result) GTEST_SKIP() << "needs root to run a child as nobody";
      break;
  }
  EXPECT_EQ(*result, "failed as it should");
}

INSTANTIATE_TEST_SUITE_P(
    Obstacles, CompleteFailureTest,
    ::testing::Values(Obstacle{"AFolderWithFiles", "is a folder",
                               [](const std::string& local_name) {
                                 return mkdir(local_name.c_str(), 0755) == 0 &&
                                        ReplaceFile(local_name + "/inside", "x");
                               },
                               Attempt::kHere},
                      Obstacle{"AMountPoint", "mount point",
                               [](const std::string& local_name) {
                                 return ReplaceFile(local_name, "old");
                               },
                               Attempt::kUnderAMount},
                      // A folder open to all but sticky, the name taken by root's file.
                      Obstacle{"AnotherUsersFileInAStickyFolder", "sticky",
                               [](const std::string& local_name) {
                                 const std::string folder =
                                     local_name.substr(0, local_name.rfind('/'));
                                 return geteuid() == 0 && chmod(folder.c_str(), 01777) == 0 &&
                                        ReplaceFile(local_name, "root's");
                               },
                               Attempt::kAsAnotherUser}),
    [](const ::testing::TestParamInfo<Obstacle>& param_info) { return param_info.param.claim; });

}  // namespace
