// The job objects through the manager: properties, the state machine, AddFile's checks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "platform/com/task_memory.h"
#include "service/text/result_texts.h"
#include "service/text/wide_text.h"
#include "tests/service/client_process.h"
#include "tests/service/job_id_text.h"
#include "tests/service/owned_interface.h"
#include "tests/service/servers/fault_server.h"
#include "tests/service/service_test_support.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Takes ownership of a string the service allocated: it is copied first and then freed with
// CoTaskMemFree, so the caller's pointer is dead afterwards. Null comes back as an empty string,
// so a test that must tell null from empty has to look at the pointer itself.
std::u16string TakeText(LPWSTR text) {
  std::u16string copy = text == nullptr ? u"" : text;
  CoTaskMemFree(text);
  return copy;
}

// Makes a new enumerator on each call, so two calls around a change can give different counts.
// With flags 0 it lists the caller's own jobs. The EXPECTs record a failure without stopping the
// calling test.
ULONG CountOf(IBackgroundCopyManager* manager) {
  Owned<IEnumBackgroundCopyJobs> jobs;
  EXPECT_EQ(manager->EnumJobs(0, jobs.Out()), S_OK);
  ULONG count = 0;
  EXPECT_EQ(jobs->GetCount(&count), S_OK);
  return count;
}

TEST(Manager, AnEmptyStoreHasNoJobs) {
  ServiceTestEnvironment environment;
  EXPECT_EQ(CountOf(environment.manager()), 0u);
  Owned<IEnumBackgroundCopyJobs> jobs;
  // Listing other users' jobs is refused even though the store is empty, and the refusal must
  // leave the out pointer null.
  EXPECT_EQ(environment.manager()->EnumJobs(BG_JOB_ENUM_ALL_USERS, jobs.Out()), E_ACCESSDENIED);
  EXPECT_EQ(jobs, nullptr);
}

TEST(Manager, DescribesUnknownCodesInHexadecimal) {
  ServiceTestEnvironment environment;
  LPWSTR text = nullptr;
  // A code with no text of its own still gets a description, and S_OK. The search below looks for
  // the eight digits alone, so the wording around them may change.
  ASSERT_EQ(environment.manager()->GetErrorDescription(MakeHresult(0x80DEAD01u), LANG_USER_DEFAULT,
                                                       &text),
            S_OK);
  EXPECT_NE(TakeText(text).find(u"80DEAD01"), std::u16string::npos);
  // S_OK is not an error, so there is nothing to describe. TakeText has freed the earlier string
  // but `text` still holds its old address, so the null check shows that a refused call clears its
  // out parameter.
  EXPECT_EQ(environment.manager()->GetErrorDescription(S_OK, 0, &text), E_INVALIDARG);
  EXPECT_EQ(text, nullptr);
}

// Walks a list of three with two cursors. The original reads two jobs and then one; the clone,
// made after the first two, must keep its own position while the original moves on.
TEST(Manager, EnumeratorsFollowNextSkipResetClone) {
  ServiceTestEnvironment environment;
  Owned<IBackgroundCopyJob> made[3];
  for (auto& job : made) {
    GUID id;
    ASSERT_EQ(environment.manager()->CreateJob(u"job", BG_JOB_TYPE_DOWNLOAD, &id, job.Out()), S_OK);
  }
  Owned<IEnumBackgroundCopyJobs> jobs;
  ASSERT_EQ(environment.manager()->EnumJobs(0, jobs.Out()), S_OK);
  IBackgroundCopyJob* handed[4] = {};
  ULONG fetched = 0;
  // Two were asked for and two delivered, hence S_OK. One of the three jobs is left.
  EXPECT_EQ(jobs->Next(2, handed, &fetched), S_OK);
  // `handed` keeps the raw pointers as well, because they are compared for identity until the end
  // of the test.
  const auto got = AdoptAll(handed, fetched);
  EXPECT_EQ(fetched, 2u);
  // The same object as the one created: one object per job.
  EXPECT_TRUE(handed[0] == made[0] || handed[0] == made[1] || handed[0] == made[2]);
  Owned<IEnumBackgroundCopyJobs> clone;
  // The clone starts where the original stands now, after two of three jobs, not at the beginning.
  ASSERT_EQ(jobs->Clone(clone.Out()), S_OK);
  // Two are asked for but one is left: S_FALSE with a count of 1. Writing from handed + 2 keeps
  // the first two pointers, and the array has four slots so that the full request would fit.
  EXPECT_EQ(jobs->Next(2, handed + 2, &fetched), S_FALSE);
  const auto got_after = AdoptAll(handed + 2, fetched);
  EXPECT_EQ(fetched, 1u);
  // Every job listed once, each row of the listing read whole.
  EXPECT_THAT((std::vector<IBackgroundCopyJob*>{handed[0], handed[1], handed[2]}),
              ::testing::UnorderedElementsAre(made[0].get(), made[1].get(), made[2].get()));
  // The count may be left out only when one item is asked for, since S_OK or S_FALSE then says it
  // all. The refused call must also leave handed[0] alone, as the last check of this test compares
  // against it.
  EXPECT_EQ(jobs->Next(2, handed, nullptr), E_INVALIDARG);
  // The clone stood at two of three, so one skip succeeds and the next finds nothing left. The
  // original's read to the end in between did not move it.
  EXPECT_EQ(clone->Skip(1), S_OK);
  EXPECT_EQ(clone->Skip(1), S_FALSE);
  // Back at the start, the clone must hand out the very object the original gave first: the order
  // is the same for both, and so is the object for a given job.
  EXPECT_EQ(clone->Reset(), S_OK);
  Owned<IBackgroundCopyJob> first;
  EXPECT_EQ(clone->Next(1, first.Out(), nullptr), S_OK);
  EXPECT_EQ(first, handed[0]);
}

// Sets properties on one object, lets go of it, and reads them back through a job looked up by its
// id. It then checks values that are adjusted, defaulted or refused.
TEST(Job, PropertiesPersist) {
  ServiceTestEnvironment environment;
  GUID id;
  Owned<IBackgroundCopyJob> job;
  ASSERT_EQ(environment.manager()->CreateJob(u"name", BG_JOB_TYPE_DOWNLOAD, &id, job.Out()), S_OK);
  EXPECT_EQ(job->SetDescription(u"description"), S_OK);
  EXPECT_EQ(job->SetPriority(BG_JOB_PRIORITY_FOREGROUND), S_OK);
  EXPECT_EQ(job->SetNotifyFlags(0x1B), S_OK);
  // One second is below the minimum. It is accepted and raised rather than refused: the read
  // further down gives 5.
  EXPECT_EQ(job->SetMinimumRetryDelay(1), S_OK);
  EXPECT_EQ(job->SetProxySettings(BG_JOB_PROXY_USAGE_OVERRIDE, u"proxy:1", nullptr), S_OK);
  // Drops the test's reference, so the reads below go through a lookup by id and not through the
  // pointer that did the writing.
  job.Reset();

  ASSERT_EQ(environment.manager()->GetJob(id, job.Out()), S_OK);
  LPWSTR text = nullptr;
  ASSERT_EQ(job->GetDisplayName(&text), S_OK);
  EXPECT_EQ(TakeText(text), u"name");
  ASSERT_EQ(job->GetDescription(&text), S_OK);
  EXPECT_EQ(TakeText(text), u"description");
  BG_JOB_PRIORITY priority;
  ASSERT_EQ(job->GetPriority(&priority), S_OK);
  EXPECT_EQ(priority, BG_JOB_PRIORITY_FOREGROUND);
  ULONG value = 0;
  ASSERT_EQ(job->GetNotifyFlags(&value), S_OK);
  EXPECT_EQ(value, 0x1Bu);
  ASSERT_EQ(job->GetMinimumRetryDelay(&value), S_OK);
  EXPECT_EQ(value, 5u);
  ASSERT_EQ(job->GetNoProgressTimeout(&value), S_OK);
  // This was not set above, so it is the default: 14 days of 86,400 seconds make 1,209,600.
  EXPECT_EQ(value, 1'209'600u);
  BG_JOB_PROXY_USAGE usage;
  LPWSTR list = nullptr, bypass = nullptr;
  ASSERT_EQ(job->GetProxySettings(&usage, &list, &bypass), S_OK);
  EXPECT_EQ(usage, BG_JOB_PROXY_USAGE_OVERRIDE);
  EXPECT_EQ(TakeText(list), u"proxy:1");
  // The bypass list was given as null and must come back as null. The pointer is compared directly
  // because TakeText would turn null into an empty string and hide the difference.
  EXPECT_EQ(bypass, nullptr);
  ASSERT_EQ(job->GetOwner(&text), S_OK);
  EXPECT_FALSE(TakeText(text).empty());
  // Names may have 256 characters, so 257 is the shortest that is too long.
  EXPECT_EQ(job->SetDisplayName(std::u16string(257, u'x').c_str()), BG_E_STRING_TOO_LONG);
  // The valid priorities run from 0 to 3. One outside that range gives E_NOTIMPL, not
  // E_INVALIDARG.
  EXPECT_EQ(job->SetPriority(static_cast<BG_JOB_PRIORITY>(9)), E_NOTIMPL);

  Owned<IBackgroundCopyJobHttpOptions> options;
  ASSERT_EQ(job->QueryInterface(IID_IBackgroundCopyJobHttpOptions, options.OutUntyped()), S_OK);
  EXPECT_EQ(options->SetCustomHeaders(u"X-A: 1\r\nX-B: 2\r\n"), S_OK);
  // Headers are separated by CR LF. A bare line feed is refused, since it could slip a second
  // header line in under the first one's value. The read below shows that the refused call left
  // the earlier headers in place.
  EXPECT_EQ(options->SetCustomHeaders(u"X-A: 1\nInjected: yes"), E_INVALIDARG);
  ASSERT_EQ(options->GetCustomHeaders(&text), S_OK);
  EXPECT_EQ(TakeText(text), u"X-A: 1\r\nX-B: 2\r\n");
  BG_CERT_STORE_LOCATION location;
  LPWSTR store = nullptr, subject = nullptr;
  BYTE* hash = nullptr;
  // No certificate was set. That is reported as S_FALSE, which is a success code, so a caller
  // testing with SUCCEEDED would not notice.
  EXPECT_EQ(options->GetClientCertificate(&location, &store, &hash, &subject), S_FALSE);
}

// The manager's text for `code` on this thread, in UTF-8.
std::string DescriptionOf(IBackgroundCopyManager* manager, HRESULT code) {
  LPWSTR text = nullptr;
  EXPECT_EQ(manager->GetErrorDescription(code, LANG_USER_DEFAULT, &text), S_OK);
  return Utf16ToUtf8(TakeText(text));
}

// Folders nested below `top` until the path is at least `length` bytes long.
std::string DeepFolder(const std::string& top, std::size_t length) {
  std::string folder = top;
  // mkdir makes one level at a time, so each round creates its folder before the next goes below
  // it. A round adds 201 bytes: a slash and a 200-byte name, which stays under the 255 bytes a
  // name may have.
  while (folder.size() < length) {
    folder += "/" + std::string(200, 'd');
    EXPECT_EQ(mkdir(folder.c_str(), 0700), 0);
  }
  return folder;
}

// Each refusal says which of the two names was refused and why, once, right after the call.
TEST(Job, AddFileRefusesWhatItCannotTransfer) {
  ServiceTestEnvironment environment;
  GUID id;
  Owned<IBackgroundCopyJob> job;
  ASSERT_EQ(environment.manager()->CreateJob(u"job", BG_JOB_TYPE_DOWNLOAD, &id, job.Out()), S_OK);
  std::u16string good_local = Wide(environment.files().Join("out"));
  std::u16string good_url = Wide(FileUrl(environment.files().Join("in")));
  // A path that fits, but whose temporary file, 18 bytes longer, would not.
  const std::string deep = DeepFolder(environment.files().path(), 3900);
  // Fills the path up to PATH_MAX - 6, which is 4090 bytes. With a folder of 3950 bytes, the name
  // gets 4096 - 6 - 3950 - 1 = 139 letters, the 1 being the slash. That is within the limit of
  // 4095, but 18 more bytes make 4108, which is not.
  const std::string deep_name = deep + "/" + std::string(PATH_MAX - 6 - deep.size() - 1, 'n');
  // `says` is a part of the description that must appear, not the whole of it, so a row may leave
  // out details that vary.
  struct Case {
    std::u16string url;
    std::u16string local;
    HRESULT expected;
    std::u16string says;
  };
  // Each row breaks one rule and keeps the other name good, so the text must blame the right one.
  // "missing/../out" is refused although striking out "missing/.." would leave a usable path: the
  // folder has to exist on the way. In the last row the prefix has 19 bytes and the letters 7000,
  // giving 7019; it is also the one row with a different code.
  const Case cases[] = {
      {u"ftp://example.com/file", good_local, E_INVALIDARG,
       u"The URL was refused: its scheme \"ftp\" is none of http, https and file."},
      {u"not a url", good_local, E_INVALIDARG, u"The URL was refused: it is not a well-formed URL"},
      {u"http://", good_local, E_INVALIDARG, u"The URL was refused: it is not a well-formed URL"},
      {u"file://otherhost/file", good_local, E_INVALIDARG,
       u"The URL was refused: it is not a well-formed URL (Bad file:// URL)."},
      {u"http://example.com/\xD800", good_local, E_INVALIDARG,
       u"The URL was refused: it holds a lone UTF-16 surrogate"},
      {good_url, u"", E_INVALIDARG, u"The local file name was refused: it is empty."},
      {good_url, Wide(environment.files().path()), E_INVALIDARG,
       u"The local file name was refused: " + Wide(environment.files().path()) + u" is a folder."},
      {good_url, Wide(environment.files().Join("missing/out")), E_INVALIDARG,
       u"The local file name was refused: the folder " + Wide(environment.files().Join("missing")) +
           u" does not exist."},
      {good_url, Wide(environment.files().Join("missing/../out")), E_INVALIDARG,
       u"The local file name was refused: the folder " +
           Wide(environment.files().Join("missing/..")) + u" does not exist."},
      {good_url, Wide(environment.files().Join("sub/")), E_INVALIDARG,
       u"The local file name was refused: it ends in \"/\", so it names a folder."},
      {good_url, good_local + u"\xDC00", E_INVALIDARG,
       u"The local file name was refused: it holds a lone UTF-16 surrogate"},
      {good_url, Wide(environment.files().Join(std::string(NAME_MAX + 1, 'n'))), E_INVALIDARG,
       u"The local file name was refused: its last part is 256 bytes long; the file system of " +
           Wide(environment.files().path()) + u" allows at most 255."},
      {good_url, Wide(deep_name), E_INVALIDARG,
       u"for the download's temporary file or itself; at most 4095 are allowed."},
      {u"http://example.com/" + std::u16string(7000, u'a'), good_local, BG_E_STRING_TOO_LONG,
       u"The URL was refused: it is 7019 bytes long, past the limit of 6600."},
  };
  for (const Case& c : cases) {
    const std::string shown = Utf16ToUtf8(c.url) + " -> " + Utf16ToUtf8(c.local);
    EXPECT_EQ(job->AddFile(c.url.c_str(), c.local.c_str()), c.expected) << shown;
    // The first request for the code's description after the refusal gets the specific words. It
    // has to come before the next check, which relies on those words having been used up.
    EXPECT_THAT(DescriptionOf(environment.manager(), c.expected), HasSubstr(Utf16ToUtf8(c.says)))
        << shown;
    // Asked a second time for the same code, the manager falls back to the general text from
    // ResultText.
    EXPECT_EQ(DescriptionOf(environment.manager(), c.expected), Utf16ToUtf8(ResultText(c.expected)))
        << shown;
  }
  // The longest last part the file system takes is taken, and its temporary file fits too.
  EXPECT_EQ(job->AddFile(good_url.c_str(),
                         Wide(environment.files().Join(std::string(NAME_MAX, 'n'))).c_str()),
            S_OK);
  // A refusal's words are gone once a later name is accepted.
  EXPECT_EQ(job->AddFile(u"gopher://host/", good_local.c_str()), E_INVALIDARG);
  EXPECT_EQ(job->AddFile(good_url.c_str(), good_local.c_str()), S_OK);
  // The gopher refusal was not read before the accepted call, so these would be its words if
  // success did not discard them.
  EXPECT_EQ(DescriptionOf(environment.manager(), E_INVALIDARG),
            Utf16ToUtf8(ResultText(E_INVALIDARG)));
  job.Reset();

  ASSERT_EQ(environment.manager()->CreateJob(u"job", BG_JOB_TYPE_DOWNLOAD, &id, job.Out()), S_OK);
  EXPECT_EQ(job->AddFile(nullptr, good_local.c_str()), E_INVALIDARG);
  // None of the refused calls may have left a file behind. The null URL was this new job's one
  // attempt, so Resume finds it empty and it stays suspended.
  EXPECT_EQ(job->Resume(), BG_E_EMPTY);
  EXPECT_EQ(StateOf(job), BG_JOB_STATE_SUSPENDED);
}

TEST(Job, AddFileRefusesAnUnwritableDirectory) {
  // Permission bits do not hold root back, so the folder made below would be writable and the
  // refusal could not happen.
  if (geteuid() == 0) GTEST_SKIP() << "root may write anywhere";
  ServiceTestEnvironment environment;
  std::string directory = environment.files().Join("locked");
  // Mode 0500 lets the owner list and enter the folder but not create anything in it. The folder
  // does exist, so the refusal can come only from the missing write permission.
  ASSERT_EQ(mkdir(directory.c_str(), 0500), 0);
  GUID id;
  Owned<IBackgroundCopyJob> job;
  ASSERT_EQ(environment.manager()->CreateJob(u"job", BG_JOB_TYPE_DOWNLOAD, &id, job.Out()), S_OK);
  // A permission problem has its own code, E_ACCESSDENIED, unlike the malformed names above. The
  // check comes at AddFile already: the job is not resumed here.
  EXPECT_EQ(job->AddFile(Wide(FileUrl("/etc/hostname")).c_str(), Wide(directory + "/out").c_str()),
            E_ACCESSDENIED);
  EXPECT_EQ(DescriptionOf(environment.manager(), E_ACCESSDENIED),
            "The local file name was refused: this user may not create files in the folder " +
                directory + ".");
}

// One text of each of the job's files.
std::vector<std::u16string> FileTexts(IBackgroundCopyJob* job,
                                      HRESULT (IBackgroundCopyFile::*get)(LPWSTR*)) {
  std::vector<std::u16string> texts;
  Owned<IEnumBackgroundCopyFiles> files;
  // A listing that cannot be made gives an empty result, and a file whose text cannot be read is
  // left out. The result can therefore be shorter than the job's list of files.
  if (FAILED(job->EnumFiles(files.Out()))) return texts;
  Owned<IBackgroundCopyFile> file;
  while (files->Next(1, file.Out(), nullptr) == S_OK) {
    LPWSTR text = nullptr;
    // `get` is a pointer to an interface method. Calling it through the object still reaches that
    // object's own implementation, so one loop serves both the remote and the local names.
    if (SUCCEEDED((file->*get)(&text))) texts.push_back(TakeText(text));
  }
  return texts;
}

std::vector<std::u16string> RemoteNames(IBackgroundCopyJob* job) {
  return FileTexts(job, &IBackgroundCopyFile::GetRemoteName);
}

// Relative names are resolved as the kernel resolves them: ".." goes up from where a link
// led, not from the link's own folder.
TEST(Job, RelativeLocalNamesAreStoredAbsoluteAsTheKernelResolvesThem) {
  ServiceTestEnvironment environment;
  const TemporaryDirectory& files = environment.files();
  for (const char* folder : {"a", "elsewhere", "elsewhere/deeper"}) {
    ASSERT_EQ(mkdir(files.Join(folder).c_str(), 0700), 0);
  }
  // The link leads one level deeper than its own folder, so that "lnk/.." has two possible
  // readings: "elsewhere" when followed, the test's folder when merely struck out as text.
  ASSERT_EQ(symlink(files.Join("elsewhere/deeper").c_str(), files.Join("lnk").c_str()), 0);
  char previous[4096];
  // The working directory belongs to the whole process, so it is remembered here and put back
  // before the results are checked.
  ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(chdir(files.path().c_str()), 0);
  GUID id;
  Owned<IBackgroundCopyJob> job;
  ASSERT_EQ(environment.manager()->CreateJob(u"job", BG_JOB_TYPE_DOWNLOAD, &id, job.Out()), S_OK);
  // "./a/../out" gives "out" either way, because "a" is a real folder. "lnk/../out" must give
  // "elsewhere/out". "lnk//./x" shows that the link is replaced by its target and that doubled
  // slashes and "." disappear. The loop uses EXPECT, so a refused name does not skip the chdir
  // back.
  for (const char16_t* name : {u"./a/../out", u"lnk/../out", u"lnk//./x", u"plain"}) {
    EXPECT_EQ(job->AddFile(u"file:///etc/hostname", name), S_OK) << Utf16ToUtf8(name);
  }
  ASSERT_EQ(chdir(previous), 0);
  EXPECT_THAT(FileTexts(job, &IBackgroundCopyFile::GetLocalName),
              ElementsAre(Wide(files.Join("out")), Wide(files.Join("elsewhere/out")),
                          Wide(files.Join("elsewhere/deeper/x")), Wide(files.Join("plain"))));
}

// A folder whose name is not UTF-8 has no exact text: a relative name there is refused, not
// stored with U+FFFD in place of the byte (which would name another folder).
TEST(Job, ALocalNameInAFolderWithoutATextIsRefused) {
  ServiceTestEnvironment environment;
  // The byte E9 begins a three-byte sequence in UTF-8. With nothing after it the name is invalid
  // as UTF-8, though the file system call takes it as plain bytes.
  const std::string folder = environment.files().Join("caf\xE9");
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  char previous[4096];
  ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(chdir(folder.c_str()), 0);
  GUID id;
  Owned<IBackgroundCopyJob> job;
  ASSERT_EQ(environment.manager()->CreateJob(u"job", BG_JOB_TYPE_DOWNLOAD, &id, job.Out()), S_OK);
  // The name itself is plain ASCII. What gets it refused is the folder it would have to be joined
  // to.
  EXPECT_EQ(job->AddFile(u"file:///etc/hostname", u"x.bin"), E_INVALIDARG);
  ASSERT_EQ(chdir(previous), 0);
  EXPECT_THAT(DescriptionOf(environment.manager(), E_INVALIDARG),
              HasSubstr("is not valid UTF-8, so no text can name it."));
  // The refused name left no entry in the job, not even an altered one.
  EXPECT_THAT(FileTexts(job, &IBackgroundCopyFile::GetLocalName), IsEmpty());
}

// However the URL spells its login, neither the store nor GetRemoteName gets it; a URL
// without one is kept exactly as given.
TEST(Job, NoSpellingOfALoginReachesTheStoreOrTheRemoteName) {
  ServiceTestEnvironment environment;
  const std::string user = "login-user-7";
  const std::string password = "pa55-spelled";
  const std::string login = user + ":" + password + "@";
  struct Spelling {
    std::string url;
    std::string shown;
  };
  // The rows vary the slashes, the case of the scheme, the port and the parts of the login.
  // Dropping a login also tidies the URL: "HTTP" becomes lower case, three slashes become two, and
  // a missing path becomes "/". "%40x" belongs to the password, so it goes too. The last row has
  // no login and keeps even its single slash.
  const Spelling spellings[] = {
      {"http://" + login + "host.test/f", "http://host.test/f"},
      {"http:/" + login + "host.test/f", "http://host.test/f"},
      {"http:///" + login + "host.test/f", "http://host.test/f"},
      {"https:/" + login + "host.test/f", "https://host.test/f"},
      {"HTTP://" + login + "host.test/f", "http://host.test/f"},
      {"http://" + login + "host.test", "http://host.test/"},
      {"http://" + login + "host.test:8080/f?q=1#part", "http://host.test:8080/f?q=1#part"},
      {"http://" + user + "@host.test/f", "http://host.test/f"},
      {"http://:" + password + "@host.test/f", "http://host.test/f"},
      {"http://" + user + ";x:" + password + "@host.test/f", "http://host.test/f"},
      {"http://" + user + ":" + password + "%40x@host.test/f", "http://host.test/f"},
      {"http:/host.test/f", "http:/host.test/f"},
  };
  GUID id;
  Owned<IBackgroundCopyJob> job;
  ASSERT_EQ(environment.manager()->CreateJob(u"job", BG_JOB_TYPE_DOWNLOAD, &id, job.Out()), S_OK);
  std::vector<std::u16string> expected;
  for (const Spelling& spelling : spellings) {
    // The number of rows done so far names the file, out0 to out11, so no two files of the job
    // share a target.
    const std::string local = environment.files().Join("out" + std::to_string(expected.size()));
    EXPECT_EQ(job->AddFile(Wide(spelling.url).c_str(), Wide(local).c_str()), S_OK) << spelling.url;
    expected.push_back(Wide(spelling.shown));
  }
  EXPECT_EQ(RemoteNames(job), expected);
  // User and password are searched for separately, so a login that was only partly removed is
  // found as well. The job was not resumed, so this covers what AddFile alone writes.
  for (const std::string& secret : {user, password}) {
    EXPECT_THAT(StoreFilesHolding(environment.state_home(), secret), IsEmpty()) << secret;
  }
}

// The file that does not match sits between two that do, so the test shows both that it is passed
// over and that the order of the files is kept.
TEST(Job, ReplaceRemotePrefixRepointsTheMatchingFilesOrNone) {
  ServiceTestEnvironment environment;
  Owned<IBackgroundCopyJob> job(
      environment.CreateJobWithFile("file:///srv/a/one", environment.files().Join("one")));
  ASSERT_EQ(job->AddFile(u"file:///srv/b/two", Wide(environment.files().Join("two")).c_str()),
            S_OK);
  ASSERT_EQ(job->AddFile(u"file:///srv/a/three", Wide(environment.files().Join("three")).c_str()),
            S_OK);
  Owned<IBackgroundCopyJob3> job3;
  ASSERT_EQ(job->QueryInterface(IID_IBackgroundCopyJob3, job3.OutUntyped()), S_OK);

  EXPECT_EQ(job3->ReplaceRemotePrefix(u"file:///srv/a/", u"file:///mirror/"), S_OK);
  EXPECT_THAT(RemoteNames(job), ::testing::ElementsAre(u"file:///mirror/one", u"file:///srv/b/two",
                                                       u"file:///mirror/three"));
  // A new name that is no URL: nothing is repointed.
  EXPECT_EQ(job3->ReplaceRemotePrefix(u"file:///", u"no scheme "), E_INVALIDARG);
  EXPECT_THAT(RemoteNames(job), ::testing::ElementsAre(u"file:///mirror/one", u"file:///srv/b/two",
                                                       u"file:///mirror/three"));
}

// Runs two jobs against a server that wants a login, one with the right password and one with a
// wrong one. It then collects the texts a user could see and searches them, and the store's files,
// for the three secrets.
TEST(Job, CredentialsReachTheServerButNoTextAndNoStoreFile) {
  ServiceTestEnvironment environment;
  ASSERT_TRUE(ReplaceFile(environment.files().Join("source"), "behind a password"));
  std::unique_ptr<FaultServer> server = FaultServer::Start(environment.files().path());
  ASSERT_NE(server, nullptr);
  const std::string user = "quillory-user";
  const std::string password = "pa55-never-shown";
  const std::string wrong_password = "other-secret";
  std::string shown = server->HttpUrl(FaultServer::AuthenticatedPath("source", user, password));
  auto with_credentials = [&](const std::string& secret) {
    return "http://" + user + ":" + secret + "@" + shown.substr(7);
  };
  std::string local = environment.files().Join("out");
  Owned<IBackgroundCopyJob> accepted(
      environment.CreateJobWithFile(with_credentials(password), local));
  Owned<IBackgroundCopyJob> refused(environment.CreateJobWithFile(
      with_credentials(wrong_password), environment.files().Join("other")));
  ASSERT_NE(accepted, nullptr);
  ASSERT_NE(refused, nullptr);
  // Not in the store from the moment the files are added, nor after the transfers (below).
  auto expect_kept_out_of_the_store = [&](const char* when) {
    // The wrong password counts as a secret too: it is what a user mistyped, and must stay out
    // just as the right one does.
    for (const std::string& secret : {user, password, wrong_password}) {
      EXPECT_THAT(StoreFilesHolding(environment.state_home(), secret), IsEmpty())
          << when << ": " << secret;
    }
  };
  expect_kept_out_of_the_store("after AddFile");
  ASSERT_EQ(accepted->Resume(), S_OK);
  ASSERT_EQ(refused->Resume(), S_OK);
  // Reaching TRANSFERRED shows that the login did get to the server, although the check above
  // found no trace of it in the store. The other job must fail, which shows that the server really
  // tells the passwords apart.
  ASSERT_TRUE(WaitFor([&] { return StateOf(accepted) == BG_JOB_STATE_TRANSFERRED; }));
  ASSERT_TRUE(WaitFor([&] { return StateOf(refused) == BG_JOB_STATE_ERROR; }));

  std::vector<std::u16string> texts;
  for (IBackgroundCopyJob* job : {accepted.get(), refused.get()}) {
    Owned<IEnumBackgroundCopyFiles> files;
    ASSERT_EQ(job->EnumFiles(files.Out()), S_OK);
    Owned<IBackgroundCopyFile> file;
    ASSERT_EQ(files->Next(1, file.Out(), nullptr), S_OK);
    LPWSTR name = nullptr;
    ASSERT_EQ(file->GetRemoteName(&name), S_OK);
    // Both jobs give the same name, the URL without any login.
    EXPECT_EQ(TakeText(name), Wide(shown));
  }
  Owned<IBackgroundCopyError> error;
  ASSERT_EQ(refused->GetError(error.Out()), S_OK);
  BG_ERROR_CONTEXT context;
  HRESULT code;
  ASSERT_EQ(error->GetError(&context, &code), S_OK);
  EXPECT_EQ(code, BG_E_HTTP_ERROR_401);
  LPWSTR text = nullptr;
  ASSERT_EQ(error->GetErrorDescription(LANG_USER_DEFAULT, &text), S_OK);
  // This must stay the first text collected: texts[0] is checked below for the server's status.
  texts.push_back(TakeText(text));
  ASSERT_EQ(error->GetErrorContextDescription(LANG_USER_DEFAULT, &text), S_OK);
  texts.push_back(TakeText(text));
  error.Reset();
  ASSERT_EQ(environment.manager()->GetErrorDescription(code, LANG_USER_DEFAULT, &text), S_OK);
  texts.push_back(TakeText(text));
  GUID id;
  ASSERT_EQ(refused->GetId(&id), S_OK);
  // The command-line client runs as a process of its own and prints the failed job. Its output
  // must not be empty, or the search through it would prove nothing.
  std::vector<std::string> lines = ClientProcess::Run({"show", JobIdHex(id)});
  EXPECT_FALSE(lines.empty());
  // The description carries the engine's detail, so the search below covers it too.
  EXPECT_NE(texts[0].find(u"answered with HTTP status 401"), std::u16string::npos);
  for (const std::string& line : lines) texts.push_back(Wide(line));
  for (const std::u16string& shown_text : texts) {
    for (const std::string& secret : {user, password, wrong_password}) {
      EXPECT_EQ(shown_text.find(Wide(secret)), std::u16string::npos) << secret;
    }
  }

  // Both jobs are ended and their objects released before the store is searched again, so the
  // writes made by completing and cancelling are covered too.
  ASSERT_EQ(accepted->Complete(), S_OK);
  EXPECT_EQ(ReadFile(local), "behind a password");
  ASSERT_EQ(refused->Cancel(), S_OK);
  accepted.Reset();
  refused.Reset();
  expect_kept_out_of_the_store("after the transfers");
  // The search would see them: the store does hold the names the secrets went with.
  EXPECT_THAT(StoreFilesHolding(environment.state_home(), "/auth/source?expect="), Not(IsEmpty()));
}

// Every operation in every state a test can hold a job in.
TEST(Job, StateMachine) {
  ServiceTestEnvironment environment;
  std::string source = environment.files().Join("source");
  ASSERT_TRUE(ReplaceFile(source, "content"));
  enum Operation { kResume, kSuspend, kCancel, kComplete, kAddFile, kSetName };
  // `result` is what the call returns and `to` is the state the job must settle in, which is
  // waited for separately.
  struct Case {
    BG_JOB_STATE from;
    Operation operation;
    HRESULT result;
    BG_JOB_STATE to;
  };
  // Complete gives BG_S_PARTIAL_COMPLETE while the file has not been transferred and S_OK once it
  // has; both lead to ACKNOWLEDGED. Cancelled and acknowledged jobs refuse each operation listed
  // for them and stay as they are.
  const Case cases[] = {
      {BG_JOB_STATE_SUSPENDED, kSuspend, S_OK, BG_JOB_STATE_SUSPENDED},
      {BG_JOB_STATE_SUSPENDED, kCancel, S_OK, BG_JOB_STATE_CANCELLED},
      {BG_JOB_STATE_SUSPENDED, kComplete, BG_S_PARTIAL_COMPLETE, BG_JOB_STATE_ACKNOWLEDGED},
      {BG_JOB_STATE_SUSPENDED, kAddFile, S_OK, BG_JOB_STATE_SUSPENDED},
      {BG_JOB_STATE_SUSPENDED, kSetName, S_OK, BG_JOB_STATE_SUSPENDED},
      {BG_JOB_STATE_TRANSFERRED, kResume, S_OK, BG_JOB_STATE_TRANSFERRED},
      {BG_JOB_STATE_TRANSFERRED, kSuspend, BG_E_INVALID_STATE, BG_JOB_STATE_TRANSFERRED},
      {BG_JOB_STATE_TRANSFERRED, kCancel, S_OK, BG_JOB_STATE_CANCELLED},
      {BG_JOB_STATE_TRANSFERRED, kComplete, S_OK, BG_JOB_STATE_ACKNOWLEDGED},
      {BG_JOB_STATE_TRANSFERRED, kSetName, S_OK, BG_JOB_STATE_TRANSFERRED},
      {BG_JOB_STATE_ERROR, kResume, S_OK, BG_JOB_STATE_ERROR},  // fails again at once
      {BG_JOB_STATE_ERROR, kSuspend, S_OK, BG_JOB_STATE_SUSPENDED},
      {BG_JOB_STATE_ERROR, kCancel, S_OK, BG_JOB_STATE_CANCELLED},
      {BG_JOB_STATE_ERROR, kComplete, BG_S_PARTIAL_COMPLETE, BG_JOB_STATE_ACKNOWLEDGED},
      {BG_JOB_STATE_CANCELLED, kResume, BG_E_INVALID_STATE, BG_JOB_STATE_CANCELLED},
      {BG_JOB_STATE_CANCELLED, kSuspend, BG_E_INVALID_STATE, BG_JOB_STATE_CANCELLED},
      {BG_JOB_STATE_CANCELLED, kCancel, BG_E_INVALID_STATE, BG_JOB_STATE_CANCELLED},
      {BG_JOB_STATE_CANCELLED, kComplete, BG_E_INVALID_STATE, BG_JOB_STATE_CANCELLED},
      {BG_JOB_STATE_CANCELLED, kAddFile, BG_E_INVALID_STATE, BG_JOB_STATE_CANCELLED},
      {BG_JOB_STATE_CANCELLED, kSetName, BG_E_INVALID_STATE, BG_JOB_STATE_CANCELLED},
      {BG_JOB_STATE_ACKNOWLEDGED, kResume, BG_E_INVALID_STATE, BG_JOB_STATE_ACKNOWLEDGED},
      {BG_JOB_STATE_ACKNOWLEDGED, kCancel, BG_E_INVALID_STATE, BG_JOB_STATE_ACKNOWLEDGED},
      {BG_JOB_STATE_ACKNOWLEDGED, kAddFile, BG_E_INVALID_STATE, BG_JOB_STATE_ACKNOWLEDGED},
  };
  int counter = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "from " << c.from << " operation " << c.operation);
    // An ERROR job's source is missing; the others' is there.
    std::string url = FileUrl(c.from == BG_JOB_STATE_ERROR ? source + ".missing" : source);
    // Each case has a job and a target of its own, so nothing left by an earlier row can affect a
    // later one.
    std::string local = environment.files().Join("out" + std::to_string(counter++));
    Owned<IBackgroundCopyJob> job(environment.CreateJobWithFile(url, local));
    ASSERT_NE(job, nullptr);
    // The same call leads to both states; whether the source exists decides which one. A job that
    // should start out suspended needs no step here, as a new job is in that state.
    if (c.from == BG_JOB_STATE_TRANSFERRED || c.from == BG_JOB_STATE_ERROR) {
      ASSERT_EQ(job->Resume(), S_OK);
      ASSERT_TRUE(WaitFor([&] { return StateOf(job) == c.from; }));
    } else if (c.from == BG_JOB_STATE_CANCELLED) {
      ASSERT_EQ(job->Cancel(), S_OK);
    } else if (c.from == BG_JOB_STATE_ACKNOWLEDGED) {
      // Acknowledged is reached straight from suspended, without a transfer, hence the partial
      // result.
      ASSERT_EQ(job->Complete(), BG_S_PARTIAL_COMPLETE);
    }
    // No row expects E_FAIL, so an operation that the switch does not handle shows up as a
    // failure.
    HRESULT result = E_FAIL;
    switch (c.operation) {
      case kResume:
        result = job->Resume();
        break;
      case kSuspend:
        result = job->Suspend();
        break;
      case kCancel:
        result = job->Cancel();
        break;
      case kComplete:
        result = job->Complete();
        break;
      case kAddFile:
        // The target differs from the job's first file, so a refusal can come from the job's state
        // and not from a clash of names.
        result = job->AddFile(Wide(FileUrl(source)).c_str(), Wide(local + ".more").c_str());
        break;
      case kSetName:
        result = job->SetDisplayName(u"renamed");
        break;
    }
    EXPECT_EQ(result, c.result);
    // Resume returns before the transfer has been tried, so a job resumed from ERROR may pass
    // through other states before it fails again.
    EXPECT_TRUE(WaitFor([&] { return StateOf(job) == c.to; }));
  }
}

TEST(Job, EndedJobsLeaveTheQueueButAnswerThroughHeldObjects) {
  ServiceTestEnvironment environment;
  GUID id;
  Owned<IBackgroundCopyJob> job;
  ASSERT_EQ(environment.manager()->CreateJob(u"job", BG_JOB_TYPE_DOWNLOAD, &id, job.Out()), S_OK);
  EXPECT_EQ(CountOf(environment.manager()), 1u);
  ASSERT_EQ(job->Cancel(), S_OK);
  // Cancelling takes the job out of the listing at once, while the object held here goes on
  // reporting its last state.
  EXPECT_EQ(CountOf(environment.manager()), 0u);
  EXPECT_EQ(StateOf(job), BG_JOB_STATE_CANCELLED);
  Owned<IBackgroundCopyJob> again;
  // A lookup by id no longer finds the job, even though an object for it is still alive in this
  // test. The out pointer stays null.
  EXPECT_EQ(environment.manager()->GetJob(id, again.Out()), BG_E_NOT_FOUND);
  EXPECT_EQ(again, nullptr);
  Owned<IBackgroundCopyError> error;
  // A cancelled job did not fail, so there is no error object to hand out.
  EXPECT_EQ(job->GetError(error.Out()), BG_E_ERROR_INFORMATION_UNAVAILABLE);
}

}  // namespace
