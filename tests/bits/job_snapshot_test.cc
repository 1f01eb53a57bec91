/*
 * Checks what CJobSnapshot asks of a job, in which order, and what its fields hold afterwards,
 * against a scripted service that writes calls and releases to one log. The fixture gives the job
 * a separate object for each extension interface, then empties the log and notes the live
 * task-memory blocks. A test changes some replies, builds a snapshot from the job and manager
 * handles, runs the three gathering steps and compares log and fields. The handles are let go in
 * TearDown before the final check, so that a reference or block still held there belongs to the
 * snapshot's work. Two parameterized suites vary the certificate reply and the file enumeration.
 */
#include "bits/job_snapshot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/com/task_memory_test_helper.h"
#include "tests/fakes/scripted_service.h"

namespace BITS {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Differs from GUID{} in every part, so a copied id cannot be mistaken for the one a failed GetId
// leaves behind.
constexpr GUID kJobId = {0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};

// Counts up from 0xA0, so Bytes(20) ends at 0xB3 and is also the start of Bytes(32); the
// LargerBlock case relies on that. The values stay distinct up to a count of 96, where the last
// byte is 0xFF.
std::vector<BYTE> Bytes(int count) {
  std::vector<BYTE> bytes;
  for (int i = 0; i < count; ++i) bytes.push_back(static_cast<BYTE>(0xA0 + i));
  return bytes;
}

// One job whose extension interfaces are answered by objects of their own, so that the log
// shows which interface every call and every release went through.
class JobSnapshotTest : public ::testing::Test {
 protected:
  // Sets up the replies of a job on which everything succeeds; a test then overrides just the ones
  // it is about. The member initializers have already run, so the references to the scripted
  // objects are valid here.
  JobSnapshotTest() {
    job.AnswerWith(IID_IBackgroundCopyJob2, job2);
    job.AnswerWith(IID_IBackgroundCopyJob3, job3);
    job.AnswerWith(IID_IBackgroundCopyJob4, job4);
    job.AnswerWith(IID_IBackgroundCopyJob5, job5);
    job.AnswerWith(IID_IBackgroundCopyJobHttpOptions, http_options);
    job.AnswerWith(IID_IBitsTokenOptions, token_options);
    job.files.items = {&file1, &file2};
    // Both handles are filled through their out-parameters, as a real call would fill them, and so
    // hold references that TearDown has to give back.
    job.HandOut(job_handle.Receive());
    service.manager().HandOut(manager_handle.Receive());

    job2.get_notify_cmd_line.Always({S_OK, u"/usr/bin/notify", u"--job nightly"});
    // Texts are keyed by the code that is asked about. The snapshot asks about the result of its
    // Job5 request: S_OK when the job has that interface, E_NOINTERFACE when a test takes it away.
    service.manager().error_descriptions[S_OK] = {S_OK, u"The operation succeeded."};
    service.manager().error_descriptions[E_NOINTERFACE] = {S_OK, u"No such interface."};
    // LOCAL_MACHINE is not the location the Failed case ends with, so a stored location shows that
    // the reply was read.
    http_options.get_client_certificate.Always(
        {S_OK, BG_CERT_STORE_LOCATION_LOCAL_MACHINE, u"MY", Bytes(20), u"CN=client"});
    http_options.get_custom_headers.Always({S_OK, u"X-Trace: 1\r\n"});
    token_options.get_helper_token_sid.Always({S_OK, u""});
    job.get_description.Always({S_OK, u"nightly"});
    job.get_display_name.Always({S_OK, u"BITS Sample Job"});
    job.get_id.Always({S_OK, kJobId});
    job.get_owner.Always({S_OK, u"S-1-5-21-1000"});
    job.get_proxy_settings.Always({S_OK, BG_JOB_PROXY_USAGE_OVERRIDE, u"proxy:3128", u"<local>"});

    // Comes after all the wiring, so that the expected lists can begin with the first call of the
    // snapshot itself.
    service.log().ClearCalls();
    blocks_before = CoTaskMemLiveBlocks();
  }

  // Runs after the test body, whose local snapshots are gone by then. The handles are members and
  // would live on past this function, so they are reset by hand before the service is checked for
  // leftovers.
  void TearDown() override {
    job_handle.Reset();
    manager_handle.Reset();
    fakes::ExpectCleanEnd(service, blocks_before);
  }

  // The steps continue one another and have to run in this order: the first ends with
  // GetDescription, the second is GetDisplayName alone, and the third starts with GetId.
  static void Gather(CJobSnapshot& snapshot) {
    snapshot.GatherThroughDescription();
    snapshot.GatherDisplayName();
    snapshot.GatherRest();
  }

  // The calls of a whole gathering when every interface is there; `files` are the entries
  // between EnumFiles and GetOwner.
  static std::vector<std::string> GatheringCalls(const std::vector<std::string>& files) {
    // The order matters beyond the full comparison: the first 12 entries are the first step and
    // the 13th is the second, and the step test cuts the list at those points. The 0x0 is the S_OK
    // of the Job5 request just above it. A failing getter changes nothing here, so the failure
    // test uses the same list.
    std::vector<std::string> calls = {
        "job1.QueryInterface(IBackgroundCopyJob2)",
        "job1.v2.GetNotifyCmdLine",
        "job1.QueryInterface(IBackgroundCopyJob3)",
        "job1.QueryInterface(IBackgroundCopyJob4)",
        "job1.QueryInterface(IBackgroundCopyJob5)",
        "manager.GetErrorDescription(0x0, 0x400)",
        "job1.QueryInterface(IBackgroundCopyJobHttpOptions)",
        "job1.http.GetClientCertificate",
        "job1.http.GetCustomHeaders",
        "job1.QueryInterface(IBitsTokenOptions)",
        "job1.tokens.GetHelperTokenSid",
        "job1.GetDescription",
        "job1.GetDisplayName",
        "job1.GetId",
        "job1.EnumFiles",
    };
    // An empty `files` puts GetOwner directly after EnumFiles, which is what a missing enumerator
    // looks like.
    calls.insert(calls.end(), files.begin(), files.end());
    calls.push_back("job1.GetOwner");
    calls.push_back("job1.GetProxySettings");
    return calls;
  }

  // The releases of a snapshot that holds every interface, in the reverse order of the fields.
  static std::vector<std::string> InterfaceReleases() {
    // C++ destroys members in reverse order of declaration, so the interface asked for last goes
    // first. The file entries are not in this list; the caller puts their releases in front.
    return {"job1.tokens.Release", "job1.http.Release", "job1.v5.Release",
            "job1.v4.Release",     "job1.v3.Release",   "job1.v2.Release"};
  }

  // Has to stay the first member: the initializers below call AddJob and AddFile on it, and being
  // first it is also destroyed last, after the handles that point into it.
  fakes::ScriptedService service;
  fakes::ScriptedJob& job = service.AddJob("job1");
  fakes::ScriptedJob& job2 = service.AddJob("job1.v2");
  fakes::ScriptedJob& job3 = service.AddJob("job1.v3");
  fakes::ScriptedJob& job4 = service.AddJob("job1.v4");
  fakes::ScriptedJob& job5 = service.AddJob("job1.v5");
  fakes::ScriptedJob& http_options = service.AddJob("job1.http");
  fakes::ScriptedJob& token_options = service.AddJob("job1.tokens");
  fakes::ScriptedFile& file1 = service.AddFile("file1");
  fakes::ScriptedFile& file2 = service.AddFile("file2");
  CJob job_handle;
  CManager manager_handle;
  // The number of live task-memory blocks at the end of set-up, which TearDown passes to the final
  // check.
  std::size_t blocks_before = 0;
};

// The walk is bounded by the count: two files reported give two calls of Next, with no third one
// to look for the end. Files are asked for one at a time, the case in which the fetched count may
// be null.
const std::vector<std::string> kTwoFilesWalked = {
    "job1.files.GetCount", "job1.files.Next(1, nullptr)", "job1.files.Next(1, nullptr)",
    "job1.files.Release"};

TEST_F(JobSnapshotTest, StepsRunOnceInOrderAndFieldsAreReleasedInReverse) {
  // The expected list has 21 entries: 15 up to EnumFiles, four for the walk, and the owner and
  // proxy calls. Each check below compares the whole log so far, so a step that ran early or twice
  // would show.
  std::vector<std::string> expected = GatheringCalls(kTwoFilesWalked);
  {
    // The inner scope ends the snapshot while the test can still read the log. Building it makes
    // no call at all; the work starts with the first step.
    CJobSnapshot snapshot(job_handle, manager_handle);
    EXPECT_THAT(service.log().calls(), IsEmpty());

    // The two points at which the listing writes its lines.
    snapshot.GatherThroughDescription();
    EXPECT_THAT(service.log().calls(), ElementsAreArray(expected.begin(), expected.begin() + 12));
    EXPECT_EQ(snapshot.m_description, u"nightly");
    // Still empty, although the job has a name ready: the first step must not run ahead into the
    // second.
    EXPECT_EQ(snapshot.m_displayName, u"");
    snapshot.GatherDisplayName();
    EXPECT_THAT(service.log().calls(), ElementsAreArray(expected.begin(), expected.begin() + 13));
    EXPECT_EQ(snapshot.m_displayName, u"BITS Sample Job");
    snapshot.GatherRest();
    EXPECT_THAT(service.log().calls(), ElementsAreArray(expected));

    // Compared with job2 and not with job, which proves that the pointer came from QueryInterface.
    // The cast picks the matching base, as one object may have a different address for each
    // interface it implements.
    EXPECT_EQ(snapshot.m_job2.get(), static_cast<IBackgroundCopyJob2*>(&job2));
    EXPECT_EQ(snapshot.m_notifyProgram, u"/usr/bin/notify");
    EXPECT_EQ(snapshot.m_notifyParameters, u"--job nightly");
    EXPECT_EQ(snapshot.m_job3.get(), static_cast<IBackgroundCopyJob3*>(&job3));
    EXPECT_EQ(snapshot.m_job4.get(), static_cast<IBackgroundCopyJob4*>(&job4));
    EXPECT_EQ(snapshot.m_job5.get(), static_cast<IBackgroundCopyJob5*>(&job5));
    EXPECT_EQ(snapshot.m_errorDescription, u"The operation succeeded.");
    EXPECT_EQ(snapshot.m_httpOptions.get(),
              static_cast<IBackgroundCopyJobHttpOptions*>(&http_options));
    EXPECT_EQ(snapshot.m_certStoreLocation, BG_CERT_STORE_LOCATION_LOCAL_MACHINE);
    EXPECT_EQ(snapshot.m_certStoreName, u"MY");
    EXPECT_EQ(snapshot.m_certHash, Bytes(20));
    EXPECT_EQ(snapshot.m_certSubjectName, u"CN=client");
    EXPECT_EQ(snapshot.m_customHeaders, u"X-Trace: 1\r\n");
    EXPECT_EQ(snapshot.m_tokenOptions.get(), static_cast<IBitsTokenOptions*>(&token_options));
    EXPECT_EQ(snapshot.m_helperTokenSid, u"");
    EXPECT_TRUE(snapshot.m_id == kJobId);
    // An ASSERT, because the next two lines index the vector and must not run on a shorter one.
    ASSERT_EQ(snapshot.m_files.size(), 2u);
    EXPECT_EQ(snapshot.m_files[0].get(), file1.pointer());
    EXPECT_EQ(snapshot.m_files[1].get(), file2.pointer());
    EXPECT_EQ(snapshot.m_owner, u"S-1-5-21-1000");
    EXPECT_EQ(snapshot.m_proxyUsage, BG_JOB_PROXY_USAGE_OVERRIDE);
    EXPECT_EQ(snapshot.m_proxyList, u"proxy:3128");
    EXPECT_EQ(snapshot.m_proxyBypassList, u"<local>");
    // Leaves just the calls of the destructor in the log for the comparison after the scope.
    service.log().ClearCalls();
  }
  // The files are released before any interface and in list order, then the six interfaces in
  // reverse: eight releases, and no method call among them.
  std::vector<std::string> releases = {"file1.Release", "file2.Release"};
  for (const std::string& release : InterfaceReleases()) releases.push_back(release);
  EXPECT_THAT(service.log().calls(), ElementsAreArray(releases));
}

// All interfaces are there, but each getter fails. The gathering must neither stop nor skip a
// later call, and no text, hash, id or file may appear from a failed reply.
TEST_F(JobSnapshotTest, EveryFailureLeavesItsFieldsAsCreatedAndTheGatheringGoesOn) {
  job2.get_notify_cmd_line.Always({E_FAIL});
  // The Job5 request still succeeds here, so the text stored for S_OK has to go as well for the
  // description to fail.
  service.manager().error_descriptions.clear();
  service.manager().get_error_description.Always({E_FAIL});
  http_options.get_client_certificate.Always({E_FAIL});
  http_options.get_custom_headers.Always({E_FAIL});
  token_options.get_helper_token_sid.Always({E_FAIL});
  job.get_description.Always({E_FAIL});
  job.get_display_name.Always({E_FAIL});
  job.get_id.Always({E_FAIL});                  // writes nothing
  job.enum_files.Always({E_FAIL, &job.files});  // hands out an enumerator all the same
  job.get_owner.Always({E_FAIL});
  job.get_proxy_settings.Always({E_FAIL});
  {
    CJobSnapshot snapshot(job_handle, manager_handle);
    Gather(snapshot);
    // The enumerator that came with the failure is neither counted nor walked, yet it is released:
    // the reference was handed over whatever the result says.
    EXPECT_THAT(service.log().calls(), ElementsAreArray(GatheringCalls({"job1.files.Release"})));
    for (const std::u16string* text :
         {&snapshot.m_notifyProgram, &snapshot.m_notifyParameters, &snapshot.m_errorDescription,
          &snapshot.m_certStoreName, &snapshot.m_certSubjectName, &snapshot.m_customHeaders,
          &snapshot.m_helperTokenSid, &snapshot.m_description, &snapshot.m_displayName,
          &snapshot.m_owner, &snapshot.m_proxyList, &snapshot.m_proxyBypassList}) {
      EXPECT_EQ(*text, u"");
    }
    EXPECT_THAT(snapshot.m_certHash, IsEmpty());
    EXPECT_TRUE(snapshot.m_id == GUID{});
    EXPECT_TRUE(snapshot.m_files.empty());
  }
}

TEST_F(JobSnapshotTest, NothingIsCalledOnAnInterfaceTheJobDoesNotGive) {
  for (REFIID iid :
       {IID_IBackgroundCopyJob2, IID_IBackgroundCopyJob3, IID_IBackgroundCopyJob4,
        IID_IBackgroundCopyJob5, IID_IBackgroundCopyJobHttpOptions, IID_IBitsTokenOptions}) {
    // Replaces the answers given in the constructor, so that all six requests end in E_NOINTERFACE
    // and the snapshot holds null for them.
    job.InterfaceAnswer(iid).Always(E_NOINTERFACE);
  }
  {
    CJobSnapshot snapshot(job_handle, manager_handle);
    Gather(snapshot);
    // Each interface is still asked for once, and a refusal does not keep the next from being
    // requested. What disappears are the four getters behind the interfaces. The 0x80004002 is
    // E_NOINTERFACE, passed on from the Job5 request.
    EXPECT_THAT(
        service.log().calls(),
        ElementsAre(
            "job1.QueryInterface(IBackgroundCopyJob2)", "job1.QueryInterface(IBackgroundCopyJob3)",
            "job1.QueryInterface(IBackgroundCopyJob4)", "job1.QueryInterface(IBackgroundCopyJob5)",
            "manager.GetErrorDescription(0x80004002, 0x400)",
            "job1.QueryInterface(IBackgroundCopyJobHttpOptions)",
            "job1.QueryInterface(IBitsTokenOptions)", "job1.GetDescription", "job1.GetDisplayName",
            "job1.GetId", "job1.EnumFiles", "job1.files.GetCount", "job1.files.Next(1, nullptr)",
            "job1.files.Next(1, nullptr)", "job1.files.Release", "job1.GetOwner",
            "job1.GetProxySettings"));
    // The manager describes the failure of the Job5 request.
    EXPECT_EQ(snapshot.m_errorDescription, u"No such interface.");
    EXPECT_FALSE(snapshot.m_job2);
    EXPECT_FALSE(snapshot.m_httpOptions);
    EXPECT_FALSE(snapshot.m_tokenOptions);
    EXPECT_EQ(snapshot.m_notifyProgram, u"");
    EXPECT_EQ(snapshot.m_certStoreName, u"");
    EXPECT_EQ(snapshot.m_customHeaders, u"");
    // Description and files come from the job itself, so they are gathered in full without the
    // extensions.
    EXPECT_EQ(snapshot.m_description, u"nightly");
    EXPECT_EQ(snapshot.m_files.size(), 2u);
    service.log().ClearCalls();
  }
  // A null interface has nothing to release, so just the two files are left to let go.
  EXPECT_THAT(service.log().calls(), ElementsAre("file1.Release", "file2.Release"));
}

// One reply of GetClientCertificate and the fields it must lead to. The name becomes part of the
// test's name, so it has to be unique and made of letters and digits.
struct CertificateCase {
  const char* name;
  // Result, location, store name, hash and subject, in that order; members left off at the end
  // keep their defaults. A std::nullopt stands for a null pointer from the service, which is not
  // the same as an empty text.
  fakes::CertificateReply reply;
  std::vector<BYTE> hash;
  std::u16string store_name;
  std::u16string subject_name;
  BG_CERT_STORE_LOCATION location;
};

// GoogleTest finds this through the argument's namespace and shows the name in messages instead of
// a dump of the struct.
void PrintTo(const CertificateCase& certificate, std::ostream* out) { *out << certificate.name; }

class JobSnapshotCertificateTest : public JobSnapshotTest,
                                   public ::testing::WithParamInterface<CertificateCase> {};

TEST_P(JobSnapshotCertificateTest, KeepsExactlyTheCertificateTheServiceGave) {
  const CertificateCase& certificate = GetParam();
  // Takes the place of the certificate set in the constructor; the other replies stay as they are.
  http_options.get_client_certificate.Always(certificate.reply);
  CJobSnapshot snapshot(job_handle, manager_handle);
  Gather(snapshot);
  EXPECT_EQ(snapshot.m_certHash, certificate.hash);
  EXPECT_EQ(snapshot.m_certStoreName, certificate.store_name);
  EXPECT_EQ(snapshot.m_certSubjectName, certificate.subject_name);
  EXPECT_EQ(snapshot.m_certStoreLocation, certificate.location);
  // Every block the service handed out is freed by now (checked at the end of the test).
}

// S_FALSE is a success code too, but here it means that there is no certificate, so hash and names
// stay empty. Other codes count by their sign: 0x00200006 has the high bit clear and is kept like
// S_OK. In LargerBlock the service gives 0xA0 to 0xBF and the hash ends at 0xB3.
INSTANTIATE_TEST_SUITE_P(
    Replies, JobSnapshotCertificateTest,
    ::testing::Values(
        // The location is the call's own out-parameter, written whatever the result.
        CertificateCase{"None",
                        {S_FALSE, BG_CERT_STORE_LOCATION_LOCAL_MACHINE},
                        {},
                        u"",
                        u"",
                        BG_CERT_STORE_LOCATION_LOCAL_MACHINE},
        CertificateCase{"Failed", {E_FAIL}, {}, u"", u"", BG_CERT_STORE_LOCATION_CURRENT_USER},
        CertificateCase{"ByHash",
                        {S_OK, BG_CERT_STORE_LOCATION_USERS, u"MY", Bytes(20), u"CN=a"},
                        Bytes(20),
                        u"MY",
                        u"CN=a",
                        BG_CERT_STORE_LOCATION_USERS},
        // Only the 20 bytes of the hash are read, however large the block.
        CertificateCase{"LargerBlock",
                        {S_OK, BG_CERT_STORE_LOCATION_SERVICES, std::nullopt, Bytes(32)},
                        Bytes(20),
                        u"",
                        u"",
                        BG_CERT_STORE_LOCATION_SERVICES},
        CertificateCase{"OtherSuccessCode",
                        {0x00200006, BG_CERT_STORE_LOCATION_USERS, u"MY", Bytes(20)},
                        Bytes(20),
                        u"MY",
                        u"",
                        BG_CERT_STORE_LOCATION_USERS},
        // A success without a hash: the names are kept and nothing is read through null.
        CertificateCase{"NoHash",
                        {S_OK, BG_CERT_STORE_LOCATION_USERS, u"MY", std::nullopt, u"CN=a"},
                        {},
                        u"MY",
                        u"CN=a",
                        BG_CERT_STORE_LOCATION_USERS}),
    [](const ::testing::TestParamInfo<CertificateCase>& param_info) {
      return std::string(param_info.param.name);
    });

TEST_F(JobSnapshotTest, EachOfTwoTextsIsTakenByItself) {
  // Success with one text missing: the null program reads as empty and must not cost the
  // parameters, which arrive in the same call.
  job2.get_notify_cmd_line.Always({S_OK, std::nullopt, u"--job nightly"});
  // Here the second text is the missing one, and the result is S_FALSE. Unlike with the
  // certificate, S_FALSE is taken as plain success, so usage and proxy list are kept.
  job.get_proxy_settings.Always({S_FALSE, BG_JOB_PROXY_USAGE_NO_PROXY, u"proxy:3128"});
  CJobSnapshot snapshot(job_handle, manager_handle);
  Gather(snapshot);
  EXPECT_EQ(snapshot.m_notifyProgram, u"");
  EXPECT_EQ(snapshot.m_notifyParameters, u"--job nightly");
  EXPECT_EQ(snapshot.m_proxyUsage, BG_JOB_PROXY_USAGE_NO_PROXY);
  EXPECT_EQ(snapshot.m_proxyList, u"proxy:3128");
  EXPECT_EQ(snapshot.m_proxyBypassList, u"");
}

// One way an enumeration can go: `script` changes the replies of the fixture's job before the
// snapshot is built, and the other two fields say what must come of it.
struct FileListCase {
  const char* name;
  std::function<void(fakes::ScriptedJob&)> script;
  std::vector<std::string> walk;  // the calls between EnumFiles and GetOwner
  // As long as the reported count, not as the number of files received; false marks an entry whose
  // file never came.
  std::vector<bool> filled;       // one per entry of m_files
};

void PrintTo(const FileListCase& file_list, std::ostream* out) { *out << file_list.name; }

class JobSnapshotFileListTest : public JobSnapshotTest,
                                public ::testing::WithParamInterface<FileListCase> {};

TEST_P(JobSnapshotFileListTest, HoldsOneEntryPerReportedFile) {
  const FileListCase& file_list = GetParam();
  file_list.script(job);
  CJobSnapshot snapshot(job_handle, manager_handle);
  Gather(snapshot);
  // Compares the calls around the walk too, so a broken enumeration must still be followed by
  // GetOwner and GetProxySettings.
  EXPECT_THAT(service.log().calls(), ElementsAreArray(GatheringCalls(file_list.walk)));
  std::vector<bool> filled;
  // Turns the entries into a pattern of held and empty handles, which is compared in one go,
  // length included.
  for (const CFile& file : snapshot.m_files) filled.push_back(static_cast<bool>(file));
  EXPECT_EQ(filled, file_list.filled);
}

INSTANTIATE_TEST_SUITE_P(
    Enumerations, JobSnapshotFileListTest,
    ::testing::Values(FileListCase{"NoFiles",
                                   [](fakes::ScriptedJob& job) { job.files.items.clear(); },
                                   {"job1.files.GetCount", "job1.files.Release"},
                                   {}},
                      FileListCase{"CountFails",
                                   [](fakes::ScriptedJob& job) {
                                     // A count is written along with the failure, and it must not
                                     // be used: no Next follows and the list stays empty.
                                     job.files.get_count.Always({E_FAIL, 2});
                                   },
                                   {"job1.files.GetCount", "job1.files.Release"},
                                   {}},
                      FileListCase{"NextFailsOnTheSecond",
                                   [](fakes::ScriptedJob& job) {
                                     // Three files reported, the second Next fails: the walk ends
                                     // there without a third call, but the list already has its
                                     // three entries, giving true, false, false.
                                     job.files.get_count.Always({S_OK, 3});
                                     job.files.next_result.Queue(S_OK).Queue(E_FAIL);
                                   },
                                   {"job1.files.GetCount", "job1.files.Next(1, nullptr)",
                                    "job1.files.Next(1, nullptr)", "job1.files.Release"},
                                   {true, false, false}},
                      // S_FALSE from Next does not end the walk.
                      FileListCase{"MoreReportedThanGiven",
                                   [](fakes::ScriptedJob& job) {
                                     // The job still has two files, so the third Next finds none
                                     // left. Its entry stays empty and the list keeps the reported
                                     // length of 3.
                                     job.files.get_count.Always({S_OK, 3});
                                   },
                                   {"job1.files.GetCount", "job1.files.Next(1, nullptr)",
                                    "job1.files.Next(1, nullptr)", "job1.files.Next(1, nullptr)",
                                    "job1.files.Release"},
                                   {true, true, false}},
                      FileListCase{"EnumFilesSucceedsWithoutEnumerator",
                                   [](fakes::ScriptedJob& job) {
                                     // With a null enumerator there is nothing to count, walk or
                                     // release, so the walk is empty even though the call
                                     // succeeded.
                                     job.enum_files.Always({S_OK, nullptr});
                                   },
                                   {},
                                   {}}),
    [](const ::testing::TestParamInfo<FileListCase>& param_info) {
      return std::string(param_info.param.name);
    });

}  // namespace
}  // namespace BITS
