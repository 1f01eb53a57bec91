// What the service thread keeps in the store while it transfers, and what a resume makes of
// it: a count of saved bytes never outruns the temporary file, and a checkpoint writes only
// what the transfer owns, never what a client changed meanwhile.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/com/task_memory.h"
#include "service/store/sqlite_job_store.h"
#include "service/text/wide_text.h"
#include "tests/service/owned_interface.h"
#include "tests/service/servers/fault_server.h"
#include "tests/service/service_test_support.h"

extern "C" char** environ;

namespace {

GUID IdOf(IBackgroundCopyJob* job) {
  GUID id = GUID_NULL;
  EXPECT_EQ(job->GetId(&id), S_OK);
  return id;
}

std::string StorePath(const ServiceTestEnvironment& environment) {
  return environment.state_home() + "/quillory/jobs.sqlite";
}

// The job's first file as the store holds it, read on a connection of its own, as another
// process reads it: the checkpoints, never this process's live bytes.
FileRecord StoredFile(const ServiceTestEnvironment& environment, const GUID& id) {
  std::unique_ptr<JobStore> store;
  FileRecord file;
  if (FAILED(OpenSqliteJobStore(StorePath(environment), &store)) ||
      FAILED(store->LoadFile(id, 0, &file))) {
    return FileRecord();
  }
  return file;
}

Owned<IBackgroundCopyFile2> FirstFile(IBackgroundCopyJob* job) {
  Owned<IEnumBackgroundCopyFiles> files;
  Owned<IBackgroundCopyFile> file;
  Owned<IBackgroundCopyFile2> second;
  if (SUCCEEDED(job->EnumFiles(files.Out())) && files->Next(1, file.Out(), nullptr) == S_OK) {
    EXPECT_EQ(file->QueryInterface(IID_IBackgroundCopyFile2, second.OutUntyped()), S_OK);
  }
  return second;
}

std::string RemoteNameOf(IBackgroundCopyJob* job) {
  Owned<IBackgroundCopyFile2> file = FirstFile(job);
  LPWSTR name = nullptr;
  if (file == nullptr || FAILED(file->GetRemoteName(&name))) return {};
  std::string narrow = Utf16ToUtf8(name);
  CoTaskMemFree(name);
  return narrow;
}

// A power cut can leave the store counting bytes that never reached the disk: the temporary
// file ends before the count. The resume goes on from the file's end, and the delivered file
// holds the source, not zeros where the lost bytes were; for either engine.
TEST(Checkpoints, AResumeGoesOnFromTheBytesOnDiskNotFromALargerCount) {
  constexpr std::size_t kSize = 1000003;
  constexpr UINT64 kOnDisk = 300001;
  ServiceTestEnvironment environment;
  const std::string content = RandomContent(kSize, 61);
  ASSERT_TRUE(ReplaceFile(environment.files().Join("source"), content));
  std::unique_ptr<FaultServer> server = FaultServer::Start(environment.files().path());
  ASSERT_NE(server, nullptr);
  struct Case {
    const char* name;
    std::string url;
  };
  const Case cases[] = {{"http", server->HttpUrl("/files/source")},
                        {"file", FileUrl(environment.files().Join("source"))}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string local = environment.files().Join(std::string(c.name) + ".out");
    Owned<IBackgroundCopyJob> job(environment.CreateJobWithFile(c.url, local));
    ASSERT_NE(job, nullptr);
    const GUID id = IdOf(job);
    ASSERT_EQ(job->Resume(), S_OK);
    ASSERT_TRUE(WaitFor([&] { return StateOf(job) == BG_JOB_STATE_TRANSFERRED; }));
    {
      // As the store and the disk can be after the power went: the count and the version
      // were written, the last of the data was not.
      std::unique_ptr<JobStore> store;
      ASSERT_EQ(OpenSqliteJobStore(StorePath(environment), &store), S_OK);
      FileRecord file;
      ASSERT_EQ(store->LoadFile(id, 0, &file), S_OK);
      ASSERT_EQ(file.filled, kSize);
      file.transferred = false;
      ASSERT_EQ(store->UpdateFile(id, file), S_OK);
      ASSERT_EQ(truncate(file.temporary_name.c_str(), static_cast<off_t>(kOnDisk)), 0);
    }
    ASSERT_EQ(job->Resume(), S_OK);
    ASSERT_TRUE(WaitFor([&] { return StateOf(job) == BG_JOB_STATE_TRANSFERRED; }));
    if (std::string(c.name) == "http") {
      const FaultServer::PathRecord record = server->Record("/files/source");
      EXPECT_EQ(record.requests, 2);
      EXPECT_EQ(record.Header("Range"), "bytes=" + std::to_string(kOnDisk) + "-");
    }
    EXPECT_EQ(StoredFile(environment, id).filled, kSize);
    ASSERT_EQ(job->Complete(), S_OK);
    EXPECT_TRUE(ReadFile(local) == content);
  }
}

// Runs a program of the system (looked up on PATH, /usr/sbin and /sbin too) with its output
// dropped; its exit status, or -1 when it could not run.
int RunCommand(std::vector<std::string> argv) {
  std::vector<char*> pointers;
  for (std::string& argument : argv) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const char* const inherited = getenv("PATH");
  const std::string path =
      std::string("PATH=/usr/sbin:/sbin:") + (inherited != nullptr ? inherited : "/usr/bin");
  std::vector<char*> environment;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    if (std::string_view(*variable).substr(0, 5) != "PATH=") environment.push_back(*variable);
  }
  environment.push_back(const_cast<char*>(path.c_str()));
  environment.push_back(nullptr);
  pid_t pid = 0;
  const int spawned =
      posix_spawnp(&pid, pointers[0], &actions, nullptr, pointers.data(), environment.data());
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (spawned != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// An ext4 file system whose disk is smaller than the file system thinks: a sparse image on a
// small tmpfs, mounted through a loop device. Writes go into the page cache as if there were
// room; writing them back fails once the tmpfs is full, as a failing disk's would. Made and
// removed by the test; `ready` is false, with `why`, where the machine cannot have one.
class FailingDisk {
 public:
  static constexpr std::size_t kBackingBytes = 24 << 20;

  explicit FailingDisk(const std::string& folder)
      : backing_(folder + "/backing"), mounted_(folder + "/mounted") {
    if (geteuid() != 0) {
      why = "mounting a file system of its own needs root";
      return;
    }
    std::filesystem::create_directory(backing_);
    std::filesystem::create_directory(mounted_);
    const std::string size = "size=" + std::to_string(kBackingBytes);
    if (mount("tmpfs", backing_.c_str(), "tmpfs", 0, size.c_str()) != 0) {
      why = "no tmpfs could be mounted";
      return;
    }
    backing_mounted_ = true;
    const int image = open(Image().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    const bool sized = image >= 0 && ftruncate(image, kImageBytes) == 0;
    if (image >= 0) close(image);
    if (!sized || RunCommand({"mkfs.ext4", "-q", "-F", Image()}) != 0) {
      why = "mkfs.ext4 is missing or failed";
      return;
    }
    if (!Mount()) {
      why = "no loop device could be mounted";
      return;
    }
    ready = true;
  }
  ~FailingDisk() {
    if (mounted_mounted_) umount2(mounted_.c_str(), MNT_DETACH);
    if (backing_mounted_) umount2(backing_.c_str(), MNT_DETACH);
  }

  const std::string& folder() const { return mounted_; }

  // As a user would mend the disk: the file system unmounted, a disk with room under it,
  // checked and mounted again. False when some step failed.
  bool Repair() {
    if (!mounted_mounted_ || umount(mounted_.c_str()) != 0) return false;
    mounted_mounted_ = false;
    if (mount("tmpfs", backing_.c_str(), "tmpfs", MS_REMOUNT, "size=512m") != 0) return false;
    // e2fsck: 0 clean, 1 errors corrected.
    const int checked = RunCommand({"e2fsck", "-f", "-y", Image()});
    return (checked == 0 || checked == 1) && Mount();
  }

  bool ready = false;
  std::string why;

 private:
  static constexpr off_t kImageBytes = 256 << 20;

  std::string Image() const { return backing_ + "/disk"; }
  bool Mount() {
    mounted_mounted_ = RunCommand({"mount", "-o", "loop", Image(), mounted_}) == 0;
    return mounted_mounted_;
  }

  std::string backing_;
  std::string mounted_;
  bool backing_mounted_ = false;
  bool mounted_mounted_ = false;
};

// The disk under the destination fails while the download goes on: the file system takes
// every write, but cannot write the data back. The job fails in the local-file context, the
// store never counts more than the disk could hold, and once the disk is mended a Resume goes
// on from what is really there: the delivered file is the source, not zeros where the lost
// writes were.
TEST(Checkpoints, ADiskThatLosesTheDataFailsTheJobAndNeverGetsItCounted) {
  ServiceTestEnvironment environment;
  FailingDisk disk(environment.files().path());
  if (!disk.ready) GTEST_SKIP() << disk.why;
  const std::string content = RandomContent(48 << 20, 64);
  ASSERT_TRUE(ReplaceFile(environment.files().Join("source"), content));
  std::unique_ptr<FaultServer> server = FaultServer::Start(environment.files().path());
  ASSERT_NE(server, nullptr);
  const std::string local = disk.folder() + "/out";
  Owned<IBackgroundCopyJob> job(
      environment.CreateJobWithFile(server->HttpUrl("/files/source"), local));
  ASSERT_NE(job, nullptr);
  const GUID id = IdOf(job);
  ASSERT_EQ(job->Resume(), S_OK);
  ASSERT_TRUE(WaitFor([&] {
    const BG_JOB_STATE state = StateOf(job);
    return state == BG_JOB_STATE_ERROR || state == BG_JOB_STATE_TRANSFERRED;
  }));
  EXPECT_EQ(StateOf(job), BG_JOB_STATE_ERROR);
  Owned<IBackgroundCopyError> error;
  if (SUCCEEDED(job->GetError(error.Out()))) {
    BG_ERROR_CONTEXT context = BG_ERROR_CONTEXT_NONE;
    HRESULT code = S_OK;
    ASSERT_EQ(error->GetError(&context, &code), S_OK);
    EXPECT_EQ(context, BG_ERROR_CONTEXT_LOCAL_FILE);
  }
  EXPECT_LE(StoredFile(environment, id).filled, FailingDisk::kBackingBytes);
  error.Reset();

  ASSERT_TRUE(disk.Repair());
  ASSERT_EQ(job->Resume(), S_OK);
  ASSERT_TRUE(WaitFor([&] { return StateOf(job) == BG_JOB_STATE_TRANSFERRED; }));
  ASSERT_EQ(job->Complete(), S_OK);
  EXPECT_TRUE(ReadFile(local) == content);
}

// A client repoints a file while its transfer runs: the new name stays through the
// transfer's checkpoints, and after a Suspend the Resume fetches the new name's file.
TEST(Checkpoints, ANewRemoteNameOutlivesTheCheckpointsAndIsWhatTheResumeFetches) {
  constexpr std::size_t kSize = 512 << 10;
  ServiceTestEnvironment environment;
  const std::string first = RandomContent(kSize, 62);
  const std::string second = RandomContent(kSize, 63);
  ASSERT_TRUE(ReplaceFile(environment.files().Join("first"), first));
  ASSERT_TRUE(ReplaceFile(environment.files().Join("second"), second));
  std::unique_ptr<FaultServer> server = FaultServer::Start(environment.files().path());
  ASSERT_NE(server, nullptr);
  // About four seconds of body, so that checkpoints come while the names change.
  const std::string slow_url = server->HttpUrl("/files/first?rate=131072");
  const std::string middle_url = server->HttpUrl("/files/middle?rate=131072");
  const std::string new_url = server->HttpUrl("/files/second");
  // Repoints the file from `from` to `to`, one way or the other.
  struct Way {
    const char* name;
    HRESULT (*repoint)(IBackgroundCopyJob* job, const std::string& from, const std::string& to);
  };
  const Way ways[] = {
      {"SetRemoteName",
       [](IBackgroundCopyJob* job, const std::string&, const std::string& to) {
         Owned<IBackgroundCopyFile2> file = FirstFile(job);
         return file == nullptr ? E_FAIL : file->SetRemoteName(Wide(to).c_str());
       }},
      {"ReplaceRemotePrefix",
       [](IBackgroundCopyJob* job, const std::string& from, const std::string& to) {
         Owned<IBackgroundCopyJob3> third;
         if (FAILED(job->QueryInterface(IID_IBackgroundCopyJob3, third.OutUntyped()))) {
           return E_FAIL;
         }
         return third->ReplaceRemotePrefix(Wide(from).c_str(), Wide(to).c_str());
       }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    const std::string local = environment.files().Join(std::string(way.name) + ".out");
    Owned<IBackgroundCopyJob> job(environment.CreateJobWithFile(slow_url, local));
    ASSERT_NE(job, nullptr);
    const GUID id = IdOf(job);
    ASSERT_EQ(job->Resume(), S_OK);
    ASSERT_TRUE(WaitFor([&] { return StoredFile(environment, id).filled > 0; }));

    // While it transfers: two checkpoints later the store still names the new URL.
    ASSERT_EQ(way.repoint(job, slow_url, middle_url), S_OK);
    EXPECT_EQ(RemoteNameOf(job), middle_url);
    for (int checkpoint = 0; checkpoint < 2; ++checkpoint) {
      const UINT64 saved = StoredFile(environment, id).filled;
      ASSERT_TRUE(WaitFor([&] { return StoredFile(environment, id).filled > saved; }));
    }
    EXPECT_EQ(RemoteNameOf(job), middle_url);
    EXPECT_EQ(StateOf(job), BG_JOB_STATE_TRANSFERRING);

    // Suspended, repointed and resumed at once: the transfer that stops saves its bytes, and
    // the one that follows fetches the new URL's file.
    ASSERT_EQ(job->Suspend(), S_OK);
    ASSERT_EQ(way.repoint(job, middle_url, new_url), S_OK);
    ASSERT_EQ(job->Resume(), S_OK);
    ASSERT_TRUE(WaitFor([&] { return StateOf(job) == BG_JOB_STATE_TRANSFERRED; }));
    EXPECT_EQ(RemoteNameOf(job), new_url);
    EXPECT_EQ(StoredFile(environment, id).remote_name, Utf8ToUtf16(new_url));
    ASSERT_EQ(job->Complete(), S_OK);
    EXPECT_TRUE(ReadFile(local) == second);
  }
  // The middle URL names no file: it was never fetched, only stored.
  EXPECT_EQ(server->Record("/files/middle").requests, 0);
  EXPECT_EQ(server->Record("/files/second").requests, 2);
}

}  // namespace
