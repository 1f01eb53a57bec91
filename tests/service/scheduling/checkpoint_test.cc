// What the service thread keeps in the store while it transfers, and what a resume makes of
// it: a count of saved bytes never outruns the temporary file, and a checkpoint writes only
// what the transfer owns, never what a client changed meanwhile.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "platform/com/task_memory.h"
#include "service/store/sqlite_job_store.h"
#include "service/text/wide_text.h"
#include "tests/service/owned_interface.h"
#include "tests/service/servers/fault_server.h"
#include "tests/service/service_test_support.h"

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
