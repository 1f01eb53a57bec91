// file:// transfers through the service thread, the delivery of the files, and the events.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

#include "platform/com/task_memory.h"
#include "platform/win32/sleep.h"
#include "service/store/job_record.h"
#include "service/store/sqlite_job_store.h"
#include "service/text/result_texts.h"
#include "service/text/wide_text.h"
#include "tests/service/client_process.h"
#include "tests/service/job_id_text.h"
#include "tests/service/owned_interface.h"
#include "tests/service/service_test_support.h"

namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The names in `directory` other than `keep`.
std::vector<std::string> OtherNames(const std::string& directory,
                                    const std::vector<std::string>& keep) {
  std::vector<std::string> names;
  for (const std::string& name : DirectoryEntries(directory)) {
    if (std::find(keep.begin(), keep.end(), name) == keep.end()) names.push_back(name);
  }
  return names;
}

// Gives each test a service environment with a folder for its files. The tests put the source and
// the destination in that one folder, so listing it also shows temporary files.
class FileTransfer : public ::testing::Test {
 protected:
  // Returns the job in TRANSFERRED, before Complete: the data is fetched but not delivered, and
  // the test picks Complete or Cancel. Each call overwrites the same source file. A failed
  // expectation here is reported, but the job is still returned.
  Owned<IBackgroundCopyJob> Transfer(const std::string& content, const std::string& local) {
    std::string source = environment_.files().Join("source");
    EXPECT_TRUE(ReplaceFile(source, content));
    Owned<IBackgroundCopyJob> job(environment_.CreateJobWithFile(FileUrl(source), local));
    EXPECT_EQ(job->Resume(), S_OK);
    EXPECT_TRUE(WaitFor([&] { return StateOf(job) == BG_JOB_STATE_TRANSFERRED; }));
    return job;
  }

  ServiceTestEnvironment environment_;
};

TEST_F(FileTransfer, DeliversFilesWithExactProgress) {
  // An empty file and one of 5242880 bytes. The empty one still has to count as one file
  // transferred, with both byte counts at zero.
  for (std::size_t size : {std::size_t{0}, std::size_t{5} << 20}) {
    SCOPED_TRACE(size);
    std::string content = RandomContent(size, 7);
    std::string local = environment_.files().Join("out" + std::to_string(size));
    Owned<IBackgroundCopyJob> job = Transfer(content, local);
    BG_JOB_PROGRESS progress{};
    ASSERT_EQ(job->GetProgress(&progress), S_OK);
    EXPECT_EQ(progress.BytesTotal, size);
    EXPECT_EQ(progress.BytesTransferred, size);
    EXPECT_EQ(progress.FilesTotal, 1u);
    EXPECT_EQ(progress.FilesTransferred, 1u);
    // Not visible before Complete.
    EXPECT_NE(access(local.c_str(), F_OK), 0);
    EXPECT_EQ(job->Complete(), S_OK);
    EXPECT_EQ(ReadFile(local), content);
    EXPECT_EQ(StateOf(job), BG_JOB_STATE_ACKNOWLEDGED);
  }
}

TEST_F(FileTransfer, CompleteReplacesTheDestinationWithTheModeOfANewFile) {
  std::string local = environment_.files().Join("out");
  ASSERT_TRUE(ReplaceFile(local, "old content"));
  ASSERT_EQ(chmod(local.c_str(), 0600), 0);
  // A new file asks for 0666, and a umask of 027 leaves 0640 of that. The old destination had
  // 0600, so the result tells a fresh mode from one carried over.
  mode_t old_umask = umask(027);
  Owned<IBackgroundCopyJob> job = Transfer("new content", local);
  // The fetched data waits in a temporary file, so the old destination stays whole until Complete.
  EXPECT_EQ(ReadFile(local), "old content");
  EXPECT_EQ(job->Complete(), S_OK);
  struct stat status {};
  ASSERT_EQ(stat(local.c_str(), &status), 0);
  umask(old_umask);
  EXPECT_EQ(status.st_mode & 0777, 0640u);
  EXPECT_EQ(ReadFile(local), "new content");
  // The temporary file has to be gone too, having become the destination.
  EXPECT_TRUE(OtherNames(environment_.files().path(), {"out", "source"}).empty());
}

TEST_F(FileTransfer, CancelLeavesNoFileBehind) {
  Owned<IBackgroundCopyJob> job =
      Transfer(RandomContent(1000, 1), environment_.files().Join("out"));
  // Shows that a temporary file exists before Cancel. Without this the check after Cancel would
  // also pass if nothing had ever been written.
  EXPECT_FALSE(OtherNames(environment_.files().path(), {"source"}).empty());
  EXPECT_EQ(job->Cancel(), S_OK);
  EXPECT_TRUE(OtherNames(environment_.files().path(), {"source"}).empty());
}

// A copy is never more open than its source: the umask's mode, less what the source withholds
// at Complete; owner-only when the source is another version by then.
TEST_F(FileTransfer, ACopyIsNeverMoreOpenThanItsSource) {
  // One round: the mode given to the source, whether the source is replaced between transfer and
  // Complete, and the mode the delivered copy must have.
  struct Case {
    mode_t source;
    bool replaced_before_complete;
    mode_t copy;
  };
  // A umask of 022 gives a new file 0644, and the source's mode can only take bits away. 0640
  // gives 0640 and 0600 gives 0600. 0755 gives 0644, since a new file has no execute bits to keep.
  // A replaced source gives 0600 even though its first version had 0644.
  const Case cases[] = {
      {0640, false, 0640}, {0600, false, 0600}, {0644, false, 0644},
      {0755, false, 0644}, {0644, true, 0600},
  };
  const mode_t old_umask = umask(022);
  const std::string source = environment_.files().Join("source");
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << std::oct << c.source << (c.replaced_before_complete ? " replaced" : ""));
    const std::string local = environment_.files().Join("out");
    ASSERT_TRUE(ReplaceFile(source, "private"));
    ASSERT_EQ(chmod(source.c_str(), c.source), 0);
    Owned<IBackgroundCopyJob> job(environment_.CreateJobWithFile(FileUrl(source), local));
    ASSERT_EQ(job->Resume(), S_OK);
    ASSERT_TRUE(WaitFor([&] { return StateOf(job) == BG_JOB_STATE_TRANSFERRED; }));
    // The file now at the source path is not the one that was copied, so its mode says nothing
    // about who may read the copied data.
    if (c.replaced_before_complete) {
      ASSERT_TRUE(ReplaceFile(source, "another version"));
    }
    EXPECT_EQ(job->Complete(), S_OK);
    struct stat status {};
    ASSERT_EQ(stat(local.c_str(), &status), 0);
    // The wider mask also takes in the set-user, set-group and sticky bits, which a copy must not
    // gain.
    EXPECT_EQ(status.st_mode & 07777, c.copy);
    // The copy holds what was transferred, also when the source has another version by now.
    EXPECT_EQ(ReadFile(local), "private");
  }
  // The umask belongs to the whole process, so it has to be put back for the tests that run after
  // this one.
  umask(old_umask);
}

// A delivery that fails leaves its temporary file as it was made: readable by its owner only.
TEST_F(FileTransfer, AFailedDeliveryLeavesAnOwnerOnlyTemporaryFile) {
  const mode_t old_umask = umask(022);
  const std::string local = environment_.files().Join("out");
  Owned<IBackgroundCopyJob> job = Transfer("partial secrets", local);
  // A folder that is not empty cannot be renamed over.
  ASSERT_EQ(mkdir(local.c_str(), 0700), 0);
  ASSERT_TRUE(ReplaceFile(local + "/inside", "x"));
  EXPECT_TRUE(FAILED(job->Complete()));
  umask(old_umask);
  // The source and the folder at the destination are accounted for, so the one name left is the
  // temporary file.
  const std::vector<std::string> left = OtherNames(environment_.files().path(), {"source", "out"});
  ASSERT_EQ(left.size(), 1u);
  struct stat status {};
  ASSERT_EQ(stat(environment_.files().Join(left[0]).c_str(), &status), 0);
  // With a umask of 022 a delivered file could have had 0644. Finding 0600 shows that the failed
  // Complete did not leave the mode widened.
  EXPECT_EQ(status.st_mode & 07777, 0600u) << left[0];
  // A job whose Complete failed is not finished, so Cancel still has to work on it.
  EXPECT_EQ(job->Cancel(), S_OK);
}

// A store edited to point a temporary file elsewhere cannot make the service delete or move
// that file: only a file in the destination's folder with the temporary file's form is.
TEST_F(FileTransfer, AnEditedStoreCannotMakeCancelOrCompleteTouchAnotherFile) {
  const TemporaryDirectory& files = environment_.files();
  ASSERT_EQ(mkdir(files.Join("other").c_str(), 0700), 0);
  // In order: another folder and a plain name; the right folder but a plain name; the right form
  // in another folder; the right folder but the form for a destination called another; and a path
  // that leads back to the right folder through "other/..". The last is refused as well, although
  // it ends in the right place.
  const std::string victims[] = {
      files.Join("other/victim"),
      files.Join("keep.txt"),
      files.Join("other/.out.0123abcd.partial"),
      files.Join(".another.0123abcd.partial"),
      files.Join("other/../.out.0123abcd.partial"),
  };
  for (const std::string& victim : victims) {
    // Cancel would delete the named file and Complete would move it, so each path is tried both
    // ways with a fresh job.
    for (bool cancel : {true, false}) {
      SCOPED_TRACE(victim + (cancel ? " by Cancel" : " by Complete"));
      ASSERT_TRUE(ReplaceFile(victim, "not the service's"));
      const std::string local = files.Join("out");
      Owned<IBackgroundCopyJob> job = Transfer("downloaded", local);
      GUID id;
      ASSERT_EQ(job->GetId(&id), S_OK);
      std::unique_ptr<JobStore> store;
      // A second connection to the database that the service itself is using, which is how an edit
      // from outside would reach it.
      ASSERT_EQ(OpenSqliteJobStore(environment_.state_home() + "/quillory/jobs.sqlite", &store),
                S_OK);
      std::string made;
      // Loads the job's first file, swaps in the victim's path and saves the record in one Write.
      // A failed load returns its code, which fails the assertion.
      ASSERT_EQ(store->Write([&]() -> HRESULT {
        FileRecord file;
        if (HRESULT hr = store->LoadFile(id, 0, &file); FAILED(hr)) return hr;
        // The store forgets the real temporary name with this edit, so it is kept here for the
        // unlink at the end of the round.
        made = file.temporary_name;
        file.temporary_name = victim;
        return store->UpdateFile(id, file);
      }),
                S_OK);
      if (cancel) {
        // This is a success code: the job is cancelled, and the caller learns that a file was left
        // behind.
        EXPECT_EQ(job->Cancel(), BG_S_UNABLE_TO_DELETE_FILES);
      } else {
        // Complete fails before anything reaches the destination, and the job stays open, so the
        // Cancel that follows can end it as in the other branch.
        EXPECT_EQ(job->Complete(), E_ACCESSDENIED);
        EXPECT_NE(access(local.c_str(), F_OK), 0);
        EXPECT_EQ(job->Cancel(), BG_S_UNABLE_TO_DELETE_FILES);
      }
      EXPECT_EQ(ReadFile(victim), "not the service's");
      // The service left its own temporary file alone too, since the record no longer named it. It
      // is removed here so that the next round starts without it.
      ASSERT_EQ(unlink(made.c_str()), 0);
    }
  }
}

// The job's error description (UTF-8); empty when it has none.
std::string DescriptionOf(IBackgroundCopyJob* job) {
  // A job without an error makes GetError fail, which gives the empty text. The description is
  // allocated for the caller, so it is converted first and then freed.
  Owned<IBackgroundCopyError> error;
  if (FAILED(job->GetError(error.Out()))) return {};
  LPWSTR text = nullptr;
  std::string description;
  if (SUCCEEDED(error->GetErrorDescription(LANG_USER_DEFAULT, &text))) {
    description = Utf16ToUtf8(text);
    CoTaskMemFree(text);
  }
  return description;
}

// The job reaches ERROR with `context` and `code`, and its description is the code's text
// followed by a detail that names `named` (a path).
void ExpectError(IBackgroundCopyJob* job, BG_ERROR_CONTEXT context, HRESULT code,
                 const std::string& named) {
  // An ASSERT in this helper ends the helper and not the test that called it. The wait comes first
  // because GetError has an error to give only once the job has failed.
  ASSERT_TRUE(WaitFor([&] { return StateOf(job) == BG_JOB_STATE_ERROR; }));
  Owned<IBackgroundCopyError> error;
  ASSERT_EQ(job->GetError(error.Out()), S_OK);
  BG_ERROR_CONTEXT got_context;
  HRESULT got_code;
  ASSERT_EQ(error->GetError(&got_context, &got_code), S_OK);
  EXPECT_EQ(got_context, context);
  EXPECT_EQ(got_code, code);
  const std::string description = DescriptionOf(job);
  EXPECT_THAT(description, StartsWith(Utf16ToUtf8(ResultText(code)) + " "));
  EXPECT_THAT(description, HasSubstr(named));
  // The wording of the context description is left open; it just has to be available.
  LPWSTR text = nullptr;
  ASSERT_EQ(error->GetErrorContextDescription(LANG_USER_DEFAULT, &text), S_OK);
  CoTaskMemFree(text);
  // One failed attempt has to be counted once.
  ULONG errors = 0;
  ASSERT_EQ(job->GetErrorCount(&errors), S_OK);
  EXPECT_EQ(errors, 1u);
}

TEST_F(FileTransfer, AMissingSourceIsARemoteFileError) {
  // Creating the job and adding the file succeed although the source is absent; the missing file
  // shows up only when the transfer runs.
  Owned<IBackgroundCopyJob> job(environment_.CreateJobWithFile(
      FileUrl(environment_.files().Join("absent")), environment_.files().Join("out")));
  ASSERT_EQ(job->Resume(), S_OK);
  const std::string absent = environment_.files().Join("absent");
  ExpectError(job, BG_ERROR_CONTEXT_REMOTE_FILE, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), absent);
  Owned<IBackgroundCopyError> error;
  ASSERT_EQ(job->GetError(error.Out()), S_OK);
  LPWSTR protocol = nullptr;
  ASSERT_EQ(error->GetProtocol(&protocol), S_OK);
  EXPECT_EQ(std::u16string(protocol), u"file");
  CoTaskMemFree(protocol);
  Owned<IBackgroundCopyFile> file;
  EXPECT_EQ(error->GetFile(file.Out()), S_OK);
  file.Reset();
  error.Reset();
  // The detail is kept with the failure in the store: another process gives the same text.
  GUID id;
  ASSERT_EQ(job->GetId(&id), S_OK);
  EXPECT_THAT(ClientProcess::Run({"show", JobIdHex(id)}),
              Contains("error-description " + DescriptionOf(job)));
}

TEST_F(FileTransfer, ADestinationDirectoryRemovedAfterAddFileIsALocalFileError) {
  std::string directory = environment_.files().Join("gone");
  ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
  ASSERT_TRUE(ReplaceFile(environment_.files().Join("source"), "x"));
  Owned<IBackgroundCopyJob> job(environment_.CreateJobWithFile(
      FileUrl(environment_.files().Join("source")), directory + "/out"));
  // The folder is there while the file is added and gone before Resume, so it is the transfer that
  // meets the missing folder.
  ASSERT_EQ(rmdir(directory.c_str()), 0);
  ASSERT_EQ(job->Resume(), S_OK);
  // The code speaks of a missing path and not of a missing file, since it is the destination's
  // folder that is gone.
  ExpectError(job, BG_ERROR_CONTEXT_LOCAL_FILE, HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND),
              directory + "/out");
  // Fixed by the user, the job goes on.
  ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
  ASSERT_EQ(job->Resume(), S_OK);
  EXPECT_TRUE(WaitFor([&] { return StateOf(job) == BG_JOB_STATE_TRANSFERRED; }));
  EXPECT_EQ(job->Complete(), S_OK);
  EXPECT_EQ(ReadFile(directory + "/out"), "x");
}

// Root may write into any directory, whatever its mode; only a read-only mount keeps it out.
// So as root the transfer runs in a client process that sees the directory mounted read-only.
TEST_F(FileTransfer, ADestinationDirectoryThatBecameUnwritableIsALocalFileError) {
  std::string directory = environment_.files().Join("locked");
  ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
  ASSERT_TRUE(ReplaceFile(environment_.files().Join("source"), "x"));
  Owned<IBackgroundCopyJob> job(environment_.CreateJobWithFile(
      FileUrl(environment_.files().Join("source")), directory + "/out"));
  if (geteuid() != 0) {
    // With 0500 the owner can list and enter the folder but cannot create a file in it.
    ASSERT_EQ(chmod(directory.c_str(), 0500), 0);
    ASSERT_EQ(job->Resume(), S_OK);
    ExpectError(job, BG_ERROR_CONTEXT_LOCAL_FILE, E_ACCESSDENIED, directory + "/out");
    ASSERT_EQ(chmod(directory.c_str(), 0700), 0);
  } else {
    GUID id;
    ASSERT_EQ(job->GetId(&id), S_OK);
    // The client gets the job's id, resumes the job and reports its events as lines of text. The
    // folder is read-only just in the client's own view of the file system.
    std::unique_ptr<ClientProcess> client =
        ClientProcess::Start({"--read-only", directory, "watch", JobIdHex(id), "resume"});
    ASSERT_NE(client, nullptr);
    std::string error;
    if (!client->Expect("error ", &error)) {
      // The client ends with status 77 when it cannot get that private view, and the test is then
      // skipped. Any other early end is a failure.
      int status = client->ExitStatus();
      if (status == 77) GTEST_SKIP() << "no private mount namespace for a read-only view";
      FAIL() << "the client ended with status " << status;
    }
    EXPECT_EQ(error, "4 80070005");  // LOCAL_FILE, E_ACCESSDENIED
    client.reset();
    // The error was met in the client, and this process has to read the same one from its own job.
    // The folder was never read-only here, so unlike the branch above this one has no mode to
    // restore before the Resume below.
    ExpectError(job, BG_ERROR_CONTEXT_LOCAL_FILE, E_ACCESSDENIED, directory + "/out");
  }
  // Writable again, the job goes on.
  ASSERT_EQ(job->Resume(), S_OK);
  EXPECT_TRUE(WaitFor([&] { return StateOf(job) == BG_JOB_STATE_TRANSFERRED; }));
  EXPECT_EQ(job->Complete(), S_OK);
  EXPECT_EQ(ReadFile(directory + "/out"), "x");
}

// Counts the events it gets, and on which thread.
class RecordingCallback final : public IBackgroundCopyCallback2 {
 public:
  explicit RecordingCallback(bool answers_second) : answers_second_(answers_second) {}
  HRESULT QueryInterface(REFIID riid, void** object) override {
    *object = nullptr;
    // With answers_second_ false the object acts like a client that knows just the first callback
    // interface: it refuses the second, so FileTransferred should not be called.
    if (riid == IID_IUnknown || riid == IID_IBackgroundCopyCallback ||
        (answers_second_ && riid == IID_IBackgroundCopyCallback2)) {
      *object = static_cast<IBackgroundCopyCallback2*>(this);
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++count; }
  ULONG Release() override { return --count; }
  HRESULT JobTransferred(IBackgroundCopyJob* job) override {
    Record(job);
    ++transferred;
    return S_OK;
  }
  HRESULT JobError(IBackgroundCopyJob* job, IBackgroundCopyError*) override {
    Record(job);
    ++errors;
    return S_OK;
  }
  HRESULT JobModification(IBackgroundCopyJob* job, DWORD) override {
    Record(job);
    ++modifications;
    return S_OK;
  }
  HRESULT FileTransferred(IBackgroundCopyJob* job, IBackgroundCopyFile*) override {
    Record(job);
    ++files;
    return S_OK;
  }

  int count = 0;
  int transferred = 0, errors = 0, modifications = 0, files = 0;
  bool off_thread = false;
  // Taken when the object is built, so the callback has to be created on the thread that registers
  // it.
  std::thread::id thread = std::this_thread::get_id();

 private:
  // Called by every event. It notes a call from a foreign thread, and touches the job so that a
  // job already destroyed would show up here.
  void Record(IBackgroundCopyJob* job) {
    if (std::this_thread::get_id() != thread) off_thread = true;
    // The service keeps the job alive through the call.
    job->AddRef();
    job->Release();
  }
  const bool answers_second_;
};

TEST_F(FileTransfer, EventsReachTheRegisteringThread) {
  for (bool answers_second : {true, false}) {
    RecordingCallback callback(answers_second);
    ASSERT_TRUE(ReplaceFile(environment_.files().Join("source"), RandomContent(3 << 20, 2)));
    Owned<IBackgroundCopyJob> job(environment_.CreateJobWithFile(
        FileUrl(environment_.files().Join("source")), environment_.files().Join("out")));
    ASSERT_EQ(job->SetNotifyInterface(&callback), S_OK);
    ASSERT_EQ(job->SetNotifyFlags(0x1B), S_OK);
    // Quiet first: no event in flight holds a reference of its own.
    Sleep(700);
    // AddRef returns the new count, so one less is the count before the call; the Release after it
    // undoes the probe.
    ULONG before = job->AddRef() - 1;
    job->Release();
    ASSERT_EQ(job->Resume(), S_OK);
    ASSERT_TRUE(WaitFor([&] { return callback.transferred == 1; }));
    // Gives late events time to arrive and to drop their references before the counts are
    // compared.
    Sleep(700);
    EXPECT_FALSE(callback.off_thread);
    // FileTransferred exists only in the second interface: one file gives one call when the
    // callback answers for it, and none otherwise.
    EXPECT_EQ(callback.files, answers_second ? 1 : 0);
    EXPECT_GE(callback.modifications, 1);
    // The same count as before the transfer means that no event kept a reference to the job.
    EXPECT_EQ(job->AddRef() - 1, before);
    job->Release();
    ASSERT_EQ(job->Complete(), S_OK);
    // Released at Complete.
    EXPECT_TRUE(WaitFor([&] { return callback.count == 0; }));
  }
}

TEST_F(FileTransfer, ModificationsAreCoalesced) {
  RecordingCallback callback(true);
  // This job is never resumed, so no transfer progress adds modifications to those the
  // descriptions cause.
  Owned<IBackgroundCopyJob> job(
      environment_.CreateJobWithFile("file:///etc/hostname", environment_.files().Join("out")));
  ASSERT_EQ(job->SetNotifyInterface(&callback), S_OK);
  ASSERT_EQ(job->SetNotifyFlags(BG_NOTIFY_JOB_MODIFICATION), S_OK);
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(job->SetDescription(Wide("description " + std::to_string(i)).c_str()), S_OK);
  }
  // The first at once, the last held back and sent after the interval: two in all.
  ASSERT_TRUE(WaitFor([&] { return callback.modifications == 2; }));
  // WaitFor returns as soon as the count is two. Only a further wait can show that no third event
  // follows.
  Sleep(1200);
  EXPECT_EQ(callback.modifications, 2);
  ASSERT_EQ(job->Cancel(), S_OK);
}

}  // namespace
