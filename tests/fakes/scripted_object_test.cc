// The reference bookkeeping and interface answers shared by every scripted object, shown on
// a job and a manager.
#include "tests/fakes/scripted_object.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/com/task_memory.h"
#include "platform/com/task_memory_test_helper.h"
#include "tests/fakes/scripted_service.h"

namespace fakes {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(ScriptedObject, CountsHandedOutReferencesUntilReleased) {
  ScriptedService service;
  ScriptedJob& job = service.AddJob("job1");
  IBackgroundCopyJob* pointer = nullptr;
  // Counts one reference but leaves no entry in the log, so the expected calls below begin with
  // AddRef.
  job.HandOut(&pointer);
  EXPECT_EQ(pointer, job.pointer());
  EXPECT_EQ(pointer->AddRef(), 2u);
  // One reference from HandOut and one from AddRef.
  EXPECT_THAT(service.log().HeldReferences(), ElementsAre("job1 holds 2"));
  EXPECT_EQ(pointer->Release(), 1u);
  EXPECT_EQ(pointer->Release(), 0u);
  EXPECT_THAT(service.log().HeldReferences(), IsEmpty());
  EXPECT_THAT(service.log().calls(), ElementsAre("job1.AddRef", "job1.Release", "job1.Release"));
  EXPECT_THAT(service.log().violations(), IsEmpty());
}

TEST(ScriptedObject, RecordsReleaseBelowZeroAndUseAfterFinalRelease) {
  ScriptedService service;
  ScriptedJob& job = service.AddJob("job1");
  IBackgroundCopyJob* pointer = nullptr;
  job.HandOut(&pointer);
  pointer->Release();
  // The first Release took the count from one to zero. This one finds zero, is reported and leaves
  // it there.
  EXPECT_EQ(pointer->Release(), 0u);
  LPWSTR text = nullptr;
  // The pointer still works because the service owns the job beyond its final Release; the call is
  // answered as usual and noted as a violation.
  pointer->GetDisplayName(&text);
  EXPECT_EQ(job.references(), 0u);
  EXPECT_THAT(service.log().violations(),
              ElementsAre("job1.Release below zero", "job1.GetDisplayName without a reference"));
}

TEST(ScriptedObject, AnswersItsInterfacesAsScriptedAndNoOthers) {
  ScriptedService service;
  ScriptedJob& job = service.AddJob("job1");
  // QueryInterface is itself a recorded call, so without this reference each query below would be
  // a violation.
  ServiceReference held(job);
  job.InterfaceAnswer(IID_IBackgroundCopyJob3).Always(E_NOINTERFACE);

  void* answered = nullptr;
  EXPECT_EQ(job.QueryInterface(IID_IBackgroundCopyJobHttpOptions, &answered), S_OK);
  // Compares with the job cast to that base. The interfaces are separate bases with their own
  // addresses, so a pointer to another one would not match.
  EXPECT_EQ(answered, static_cast<IBackgroundCopyJobHttpOptions*>(&job));
  // Released through the options interface, yet it lowers the same count that the query raised on
  // the job.
  static_cast<IBackgroundCopyJobHttpOptions*>(answered)->Release();

  // Starts as a non-null pointer so that a failed query has to clear it to pass. The same is done
  // before the next query.
  answered = &job;
  EXPECT_EQ(job.QueryInterface(IID_IBackgroundCopyJob3, &answered), E_NOINTERFACE);
  EXPECT_EQ(answered, nullptr);
  answered = &job;
  // Unlike the scripted refusal above, this interface is not in the job's table at all; the caller
  // sees the same code and null.
  EXPECT_EQ(job.QueryInterface(IID_IBackgroundCopyError, &answered), E_NOINTERFACE);
  EXPECT_EQ(answered, nullptr);
  EXPECT_EQ(job.QueryInterface(IID_IUnknown, nullptr), E_POINTER);

  // Just the test's own reference is left: the one successful query was released and the failed
  // ones added none.
  EXPECT_EQ(job.references(), 1u);
  // The query with the null out pointer is listed too, since recording comes before the pointer
  // check.
  EXPECT_THAT(
      service.log().calls(),
      ElementsAre("job1.QueryInterface(IBackgroundCopyJobHttpOptions)", "job1.Release",
                  "job1.QueryInterface(IBackgroundCopyJob3)",
                  "job1.QueryInterface(IBackgroundCopyError)", "job1.QueryInterface(IUnknown)"));
}

TEST(ScriptedObject, HandsOutTextsFromTheTaskAllocator) {
  ScriptedService service;
  ScriptedJob& job = service.AddJob("job1");
  ServiceReference held(job);
  // S_FALSE is a success code other than S_OK, which shows that the scripted result comes back
  // unchanged along with the text.
  job.get_display_name.Always({S_FALSE, u"name"});
  std::size_t blocks_before = CoTaskMemLiveBlocks();
  LPWSTR text = nullptr;
  EXPECT_EQ(job.GetDisplayName(&text), S_FALSE);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::u16string(text), u"name");
  EXPECT_EQ(CoTaskMemLiveBlocks(), blocks_before + 1);
  CoTaskMemFree(text);

  // A reply without a text, as opposed to an empty one: the method succeeds, writes null and
  // allocates no block.
  job.get_display_name.Always({S_OK});
  text = reinterpret_cast<LPWSTR>(&job);
  EXPECT_EQ(job.GetDisplayName(&text), S_OK);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(CoTaskMemLiveBlocks(), blocks_before);
}

TEST(ScriptedObject, AnotherObjectCanAnswerForOneInterface) {
  ScriptedService service;
  ScriptedJob& job = service.AddJob("job1");
  ScriptedJob& http_options = service.AddJob("job1.http");
  ServiceReference held(job);
  // Both jobs implement the interface, as AnswerWith requires; it aborts otherwise. From here a
  // query on the first job gives out the second job's pointer.
  job.AnswerWith(IID_IBackgroundCopyJobHttpOptions, http_options);
  http_options.get_custom_headers.Always({S_OK});

  void* answered = nullptr;
  EXPECT_EQ(job.QueryInterface(IID_IBackgroundCopyJobHttpOptions, &answered), S_OK);
  EXPECT_EQ(answered, static_cast<IBackgroundCopyJobHttpOptions*>(&http_options));
  // The query left the job at the test's own reference and put the new one on http_options. That
  // is why GetCustomHeaders below is no violation, though the test holds no ServiceReference on
  // http_options.
  EXPECT_EQ(job.references(), 1u);
  EXPECT_EQ(http_options.references(), 1u);
  auto* options = static_cast<IBackgroundCopyJobHttpOptions*>(answered);
  LPWSTR headers = nullptr;
  EXPECT_EQ(options->GetCustomHeaders(&headers), S_OK);
  options->Release();

  // The link to http_options stays in place, but the scripted failure is taken before the link is
  // followed, so its count remains zero.
  job.InterfaceAnswer(IID_IBackgroundCopyJobHttpOptions).Always(E_NOINTERFACE);
  EXPECT_EQ(job.QueryInterface(IID_IBackgroundCopyJobHttpOptions, &answered), E_NOINTERFACE);
  EXPECT_EQ(answered, nullptr);
  EXPECT_EQ(http_options.references(), 0u);
  // The queries appear under job1, where they were made, and the calls through the returned
  // pointer under job1.http.
  EXPECT_THAT(service.log().calls(),
              ElementsAre("job1.QueryInterface(IBackgroundCopyJobHttpOptions)",
                          "job1.http.GetCustomHeaders", "job1.http.Release",
                          "job1.QueryInterface(IBackgroundCopyJobHttpOptions)"));
  EXPECT_THAT(service.log().violations(), IsEmpty());
}

TEST(ScriptedObject, ManagerDescribesEachCodeAsScripted) {
  ScriptedService service;
  ScriptedManager& manager = service.manager();
  // The manager was not obtained through CreateInstance here, so the test supplies the reference
  // its calls need.
  ServiceReference held(manager);
  manager.error_descriptions[E_ACCESSDENIED] = {S_OK, u"Access is denied."};
  LPWSTR text = nullptr;
  EXPECT_EQ(manager.GetErrorDescription(E_ACCESSDENIED, 0x400, &text), S_OK);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::u16string(text), u"Access is denied.");
  CoTaskMemFree(text);
  // E_FAIL has no entry in the map, so the unscripted default answers. text still held the freed
  // address, and null shows that it was overwritten.
  EXPECT_EQ(manager.GetErrorDescription(E_FAIL, 0x400, &text), E_NOTIMPL);
  EXPECT_EQ(text, nullptr);
  // Codes are logged as unsigned hex: E_ACCESSDENIED, a negative HRESULT, reads 0x80070005.
  EXPECT_THAT(service.log().calls(), ElementsAre("manager.GetErrorDescription(0x80070005, 0x400)",
                                                 "manager.GetErrorDescription(0x80004005, 0x400)"));
}

}  // namespace
}  // namespace fakes
