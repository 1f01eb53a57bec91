/*
 * Pins down the ownership rules of the COM handles: an owning handle releases its reference
 * exactly once, whether at destruction, on Reset() or when it receives another pointer, and a
 * borrowed handle neither takes nor releases one. Compile-time checks fix the handles' size and
 * forbid copies and moves. The tests at run time use a scripted job whose log and reference count
 * show each release.
 */
#include "bits/interface_handle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <type_traits>

#include "bits/handles.h"
#include "tests/fakes/scripted_service.h"

namespace BITS {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The size check rules out a vtable or an ownership flag beside the pointer. Copies and moves are
// barred because a second handle on the same reference would release it twice.
template <typename Handle>
constexpr bool kHoldsOnePointerAndCannotBeCopiedOrMoved = sizeof(Handle) == sizeof(void*) &&
                                                          !std::is_copy_constructible_v<Handle> &&
                                                          !std::is_copy_assignable_v<Handle> &&
                                                          !std::is_move_constructible_v<Handle> &&
                                                          !std::is_move_assignable_v<Handle>;

static_assert(kHoldsOnePointerAndCannotBeCopiedOrMoved<CManager>);
static_assert(kHoldsOnePointerAndCannotBeCopiedOrMoved<CJob>);
static_assert(kHoldsOnePointerAndCannotBeCopiedOrMoved<CError>);
static_assert(kHoldsOnePointerAndCannotBeCopiedOrMoved<CFile>);
static_assert(kHoldsOnePointerAndCannotBeCopiedOrMoved<CHandle<IBackgroundCopyJob2>>);
static_assert(kHoldsOnePointerAndCannotBeCopiedOrMoved<CHandle<IUnknown>>);
static_assert(kHoldsOnePointerAndCannotBeCopiedOrMoved<CBorrowed<CJob>>);
// Lets a borrowed job be passed wherever a CJob& is expected, as to a callback's handler.
static_assert(std::is_base_of_v<CJob, CBorrowed<CJob>>);

class HandleTest : public ::testing::Test {
 protected:
  // A handle that forgot its release shows up as a held reference.
  void TearDown() override {
    EXPECT_THAT(service.log().violations(), IsEmpty());
    EXPECT_THAT(service.log().HeldReferences(), IsEmpty());
  }

  fakes::ScriptedService service;
  fakes::ScriptedJob& job = service.AddJob("job1");
};

TEST_F(HandleTest, EmptyHandleIsDestroyedWithoutAnyCall) {
  {
    CJob empty;
    EXPECT_FALSE(empty);
  }
  EXPECT_THAT(service.log().calls(), IsEmpty());
}

TEST_F(HandleTest, OwningHandleReleasesItsReferenceOnceAtDestruction) {
  {
    CJob owned;
    job.HandOut(owned.Receive());
    EXPECT_EQ(owned.get(), job.pointer());
    EXPECT_EQ(job.references(), 1u);
    // Handing out the pointer leaves no entry, so the log checked below holds the release alone.
    EXPECT_THAT(service.log().calls(), IsEmpty());
  }
  EXPECT_THAT(service.log().calls(), ElementsAre("job1.Release"));
}

TEST_F(HandleTest, ResetReleasesNowAndOnlyOnce) {
  CJob owned;
  job.HandOut(owned.Receive());
  owned.Reset();
  EXPECT_FALSE(owned);
  // The first Reset() cleared the pointer, so this one finds nothing to release.
  owned.Reset();
  EXPECT_THAT(service.log().calls(), ElementsAre("job1.Release"));
}

TEST_F(HandleTest, ReceivingAgainReleasesTheReferenceHeldBefore) {
  fakes::ScriptedJob& other = service.AddJob("job2");
  CJob owned;
  job.HandOut(owned.Receive());
  // Receive() drops job1 before the new pointer is written. The release of job2 is not in the log
  // yet, because `owned` still holds it when the log is checked.
  other.HandOut(owned.Receive());
  EXPECT_EQ(owned.get(), other.pointer());
  EXPECT_THAT(service.log().calls(), ElementsAre("job1.Release"));
}

TEST_F(HandleTest, QueryInterfaceFillsAHandleOfTheAskedInterface) {
  CJob owned;
  job.HandOut(owned.Receive());
  CHandle<IBackgroundCopyJob2> job2;
  CHandle<IBitsTokenOptions> token_options;
  // QueryInterface writes through a void**, which is what the untyped receiver supplies.
  EXPECT_EQ(owned->QueryInterface(IID_IBackgroundCopyJob2, job2.ReceiveUntyped()), S_OK);
  EXPECT_EQ(owned->QueryInterface(IID_IBitsTokenOptions, token_options.ReceiveUntyped()), S_OK);
  // The casts select the matching base of the fake, since each interface may sit at an address of
  // its own.
  EXPECT_EQ(job2.get(), static_cast<IBackgroundCopyJob2*>(&job));
  EXPECT_EQ(token_options.get(), static_cast<IBitsTokenOptions*>(&job));
  // One reference from the hand-out and one from each of the two queries.
  EXPECT_EQ(job.references(), 3u);
}

TEST_F(HandleTest, RefusedInterfaceLeavesTheHandleEmpty) {
  job.InterfaceAnswer(IID_IBackgroundCopyJob5).Always(E_NOINTERFACE);
  CJob owned;
  job.HandOut(owned.Receive());
  {
    CHandle<IBackgroundCopyJob5> job5;
    EXPECT_EQ(owned->QueryInterface(IID_IBackgroundCopyJob5, job5.ReceiveUntyped()), E_NOINTERFACE);
    EXPECT_FALSE(job5);
  }
  // The refused query gave no reference, so job5 went out of scope without a release; `owned` is
  // still alive here.
  EXPECT_THAT(service.log().calls(), ElementsAre("job1.QueryInterface(IBackgroundCopyJob5)"));
}

TEST_F(HandleTest, BorrowedHandleTakesAndReleasesNothing) {
  job.get_display_name.Always({S_OK, u"borrowed"});
  // Stands for the reference the service holds during a notification, the one a borrowed handle
  // relies on to keep the job alive.
  fakes::ServiceReference service_reference(job);
  {
    CBorrowed<CJob> borrowed(job.pointer());
    // Use through the base type must work just as it does on an owning handle.
    CJob& as_job = borrowed;
    std::u16string name;
    EXPECT_EQ(as_job.GetDisplayName(name), S_OK);
    EXPECT_EQ(name, u"borrowed");
  }
  // The count is still the service's one after the borrowed handle is gone.
  EXPECT_EQ(job.references(), 1u);
  EXPECT_THAT(service.log().calls(), ElementsAre("job1.GetDisplayName"));
}

}  // namespace
}  // namespace BITS
