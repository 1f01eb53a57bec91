/*
 * Tests that calls posted to an apartment wait until its own thread enters Sleep or
 * RunWaitingCalls, and run on that thread only. The fixture initialises COM, makes a counted
 * object and creates an ApartmentReference that holds it; the tests then post and drop through the
 * reference, often from other threads, and let the waiting calls run. The object notes each use
 * from a foreign thread in a record that outlives it, so the outcome can be read after its
 * deletion. Ending the apartment releases what is still held and discards calls that never ran.
 */
#include "platform/com/apartment.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/com/runtime.h"
#include "platform/win32/sleep.h"

namespace {

using Clock = std::chrono::steady_clock;

// An apartment object: a plain count, valid only when every AddRef and Release comes from its
// own thread, which it checks.
class ApartmentObject : public IUnknown {
 public:
  // Kept apart from the object so that it can be read after `delete this`, and atomic because
  // several threads touch it.
  struct Record {
    std::atomic<int> live{0};
    std::atomic<bool> called_off_thread{false};
    std::atomic<int> calls{0};
  };

  // The thread that constructs the object becomes its owner. The count starts at zero, so the
  // creator must call AddRef before anything can call Release.
  explicit ApartmentObject(Record* record) : record_(record), thread_(std::this_thread::get_id()) {
    ++record_->live;
  }
  virtual ~ApartmentObject() { --record_->live; }

  HRESULT QueryInterface(REFIID, void** ppv) override {
    *ppv = nullptr;
    // No interface is offered, not even IUnknown, so a reference can be created only if Create
    // does without QueryInterface.
    return E_NOINTERFACE;
  }
  ULONG AddRef() override {
    CheckThread();
    return ++count_;
  }
  ULONG Release() override {
    CheckThread();
    // The count is copied because the member may no longer be read once the object has deleted
    // itself.
    ULONG count = --count_;
    if (count == 0) delete this;
    return count;
  }

  // What a posted call does: counts, on the object's thread only.
  void Call() {
    CheckThread();
    ++record_->calls;
  }

 private:
  void CheckThread() {
    // The flag is set and never cleared, so one wrong call at any time still shows at the end of
    // the test.
    if (std::this_thread::get_id() != thread_) record_->called_off_thread = true;
  }

  Record* record_;
  const std::thread::id thread_;
  ULONG count_ = 0;
};

// Sleeps in short steps until `done` holds or tens of seconds have passed.
template <typename Predicate>
bool SleepUntil(Predicate done) {
  const auto give_up = Clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (Clock::now() > give_up) return false;
    // This is the platform's Sleep, which also runs the posted calls. With
    // std::this_thread::sleep_for the condition would not come true, and for the same reason the
    // loop must run on the apartment's thread.
    Sleep(5);
  }
  return true;
}

// Posts to `reference` from a thread of its own, as the service does.
bool PostFromAnotherThread(const std::shared_ptr<ApartmentReference>& reference,
                           std::function<void(IUnknown*)> call) {
  bool posted = false;
  // Joined before returning, so the call is already queued when the caller goes on, and `posted`
  // is read without a race.
  std::thread([&] { posted = reference->Post(std::move(call)); }).join();
  return posted;
}

void CallObject(IUnknown* object) { static_cast<ApartmentObject*>(object)->Call(); }

class ApartmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    object_ = new ApartmentObject(&record_);
    // This is the fixture's own reference; the one that Create takes comes on top of it.
    object_->AddRef();
    ASSERT_EQ(ApartmentReference::Create(object_, &reference_), S_OK);
    ASSERT_NE(reference_, nullptr);
  }

  void TearDown() override {
    // A test that ends the apartment itself clears the flag and has already given up its
    // reference, so neither may be done twice.
    if (initialized_) {
      object_->Release();
      CoUninitialize();
    }
    // Reset only after the apartment has ended, so each test also covers a reference that outlives
    // it.
    reference_.reset();
    EXPECT_EQ(record_.live, 0);
    EXPECT_FALSE(record_.called_off_thread);
  }

  // Ends the apartment here; the object is then alive only through the reference, if at all.
  void EndApartment() {
    object_->Release();
    CoUninitialize();
    initialized_ = false;
  }

  ApartmentObject::Record record_;
  ApartmentObject* object_ = nullptr;
  std::shared_ptr<ApartmentReference> reference_;
  bool initialized_ = true;
};

TEST_F(ApartmentTest, PostedCallsRunInOrderOnlyInsideSleepOnTheApartmentThread) {
  std::vector<int> order;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(PostFromAnotherThread(reference_, [&order, i](IUnknown* object) {
      CallObject(object);
      order.push_back(i);
    }));
  }
  // Posted and waiting: nothing runs while this thread does its own work.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The wait above is the standard library's, which knows nothing of the apartment.
  EXPECT_EQ(record_.calls, 0);
  ASSERT_TRUE(SleepUntil([&] { return record_.calls == 3; }));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(reference_->IsApartmentThread());
  std::thread([&] { EXPECT_FALSE(reference_->IsApartmentThread()); }).join();
}

// As a call that leaves the apartment lets in the calls that wait: those posted before it,
// in order, on the apartment's thread only; a call one of them posts waits for the next.
TEST_F(ApartmentTest, RunWaitingCallsRunsWhatWaitsAndNothingPostedMeanwhile) {
  std::vector<int> order;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(PostFromAnotherThread(reference_, [&, i](IUnknown* object) {
      CallObject(object);
      order.push_back(i);
      // Posted while the first run is under way. Had it joined that run, the order would already
      // be 0, 1, 2 after the first call; it must wait for the second.
      if (i == 1) reference_->Post([&](IUnknown*) { order.push_back(2); });
    }));
  }
  // This thread has no apartment, so it must leave the calls waiting elsewhere alone.
  std::thread([] { RunWaitingCalls(); }).join();
  EXPECT_EQ(record_.calls, 0);

  RunWaitingCalls();
  EXPECT_EQ(order, (std::vector<int>{0, 1}));
  RunWaitingCalls();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST_F(ApartmentTest, CallsArrivingDuringTheWaitRunInIt) {
  std::atomic<bool> stop{false};
  std::thread poster([&] {
    while (!stop) {
      reference_->Post(CallObject);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // The result is kept and not asserted at once: leaving the test with `poster` still joinable
  // would end the whole program.
  const bool ran = SleepUntil([&] { return record_.calls >= 5; });
  stop = true;
  poster.join();
  EXPECT_TRUE(ran);
}

TEST_F(ApartmentTest, SleepReturnsNoEarlierThanItsDeadline) {
  // A slow call queued before the wait and a stream of calls during it: neither cuts it short.
  ASSERT_TRUE(PostFromAnotherThread(reference_, [](IUnknown* object) {
    // The call takes 30 ms, longer than the first two sleeps below. Returning late is allowed;
    // only an early return fails.
    CallObject(object);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }));
  std::atomic<bool> stop{false};
  std::thread poster([&] {
    while (!stop) {
      reference_->Post(CallObject);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  for (DWORD milliseconds : {0u, 1u, 50u, 120u}) {
    SCOPED_TRACE(milliseconds);
    const auto start = Clock::now();
    Sleep(milliseconds);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(milliseconds));
  }
  stop = true;
  poster.join();
  EXPECT_GE(record_.calls, 1);
}

TEST(Sleep, WithoutAnApartmentIsAPlainWait) {
  // A new thread is certain to have no apartment.
  std::thread([] {
    const auto start = Clock::now();
    Sleep(40);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(40));
  }).join();
}

TEST_F(ApartmentTest, DropFromAnotherThreadReleasesHereAfterEarlierCalls) {
  ASSERT_TRUE(PostFromAnotherThread(reference_, CallObject));
  std::thread([&] {
    // The drop queues behind the call posted before it, while later posts are refused from now on.
    reference_->Drop();
    EXPECT_FALSE(reference_->Post(CallObject));
  }).join();
  object_->Release();
  object_ = nullptr;
  // Our own reference is gone; the apartment reference keeps the object until a wait.
  EXPECT_EQ(record_.live, 1);
  ASSERT_TRUE(SleepUntil([&] { return record_.live == 0; }));
  // The earlier call ran before the release, and the refused one did not run.
  EXPECT_EQ(record_.calls, 1);
  CoUninitialize();
  initialized_ = false;
}

TEST_F(ApartmentTest, DropOnTheApartmentThreadReleasesAtOnceWhenNothingWaits) {
  object_->Release();
  object_ = nullptr;
  reference_->Drop();
  // Nothing was queued, so the object is gone without any Sleep. The second Drop must then be
  // harmless and not release again.
  EXPECT_EQ(record_.live, 0);
  reference_->Drop();
  EXPECT_FALSE(reference_->Post(CallObject));
  CoUninitialize();
  initialized_ = false;
}

TEST_F(ApartmentTest, DropOnTheApartmentThreadWaitsForCallsPostedEarlier) {
  object_->Release();
  object_ = nullptr;
  // The queued call still needs the object, so the drop has to take its turn behind it even on the
  // owning thread.
  ASSERT_TRUE(reference_->Post(CallObject));
  reference_->Drop();
  EXPECT_EQ(record_.live, 1);
  ASSERT_TRUE(SleepUntil([&] { return record_.live == 0; }));
  EXPECT_EQ(record_.calls, 1);
  CoUninitialize();
  initialized_ = false;
}

TEST_F(ApartmentTest, DropInsideAPostedCallReleasesAfterTheCall) {
  object_->Release();
  object_ = nullptr;
  bool alive_after_drop = false;
  ASSERT_TRUE(PostFromAnotherThread(reference_, [&](IUnknown* object) {
    // Releasing at once would delete the object under the running call, which still uses it two
    // lines further on.
    reference_->Drop();
    alive_after_drop = record_.live == 1;
    CallObject(object);
  }));
  ASSERT_TRUE(SleepUntil([&] { return record_.live == 0; }));
  EXPECT_TRUE(alive_after_drop);
  CoUninitialize();
  initialized_ = false;
}

TEST_F(ApartmentTest, EndReleasesHeldReferencesAndDropsCallsNeverRun) {
  // The shared count shows whether the queued call still exists: 2 while it waits, and 1 again
  // once it has been destroyed without running.
  auto capture = std::make_shared<int>(0);
  ASSERT_TRUE(
      PostFromAnotherThread(reference_, [capture](IUnknown* object) { CallObject(object); }));
  EXPECT_EQ(capture.use_count(), 2);
  EndApartment();
  EXPECT_EQ(record_.live, 0);
  EXPECT_EQ(record_.calls, 0);
  EXPECT_EQ(capture.use_count(), 1);
  // The reference outlives the apartment; using and destroying it elsewhere is harmless.
  std::thread([&] {
    EXPECT_FALSE(reference_->Post(CallObject));
    reference_->Drop();
    reference_.reset();
  }).join();
}

TEST_F(ApartmentTest, InnerInitializeKeepsTheApartment) {
  // S_FALSE still counts as an initialisation and needs its own CoUninitialize; only the outermost
  // one ends the apartment.
  EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
  CoUninitialize();
  EXPECT_TRUE(PostFromAnotherThread(reference_, CallObject));
  ASSERT_TRUE(SleepUntil([&] { return record_.calls == 1; }));
}

TEST(Apartment, CreateRefusesNullAndThreadsOutsideAnApartment) {
  ApartmentObject::Record record;
  std::shared_ptr<ApartmentReference> reference;
  std::thread([&] {
    // Made before CoInitialize, so the first Create meets a thread without an apartment. The final
    // count of zero shows that the refusals kept no reference.
    auto* object = new ApartmentObject(&record);
    object->AddRef();
    EXPECT_EQ(ApartmentReference::Create(object, &reference), CO_E_NOTINITIALIZED);
    EXPECT_EQ(reference, nullptr);
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    EXPECT_EQ(ApartmentReference::Create(nullptr, &reference), E_POINTER);
    EXPECT_EQ(reference, nullptr);
    EXPECT_EQ(ApartmentReference::Create(object, nullptr), E_POINTER);
    object->Release();
    CoUninitialize();
  }).join();
  EXPECT_EQ(record.live, 0);
}

TEST(Apartment, ThreadEndingInsideItsApartmentEndsIt) {
  ApartmentObject::Record record;
  std::shared_ptr<ApartmentReference> reference;
  std::thread([&] {
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    auto* object = new ApartmentObject(&record);
    object->AddRef();
    ASSERT_EQ(ApartmentReference::Create(object, &reference), S_OK);
    // CoUninitialize is left out on purpose: the end of the thread must release the object, and
    // still on that thread.
    object->Release();
  }).join();
  EXPECT_EQ(record.live, 0);
  EXPECT_FALSE(record.called_off_thread);
  EXPECT_FALSE(reference->Post(CallObject));
}

// The service's thread posts and drops while the apartment comes and goes.
TEST(Apartment, PostAndDropRaceWithTheEndOfTheApartment) {
  // One record serves all rounds, so an object leaked in any of them shows in the final count. How
  // many calls ran is not checked, as it depends on timing.
  ApartmentObject::Record record;
  for (int round = 0; round < 50; ++round) {
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    std::vector<std::shared_ptr<ApartmentReference>> references;
    for (int i = 0; i < 4; ++i) {
      auto* object = new ApartmentObject(&record);
      object->AddRef();
      std::shared_ptr<ApartmentReference> reference;
      ASSERT_EQ(ApartmentReference::Create(object, &reference), S_OK);
      object->Release();
      references.push_back(std::move(reference));
    }
    // The references move into the thread, so the last owner lets go there, before or after the
    // apartment ends.
    std::thread service([references = std::move(references), round]() mutable {
      for (int i = 0; i < 200; ++i) references[i % 4]->Post(CallObject);
      if (round % 2 == 0) references[0]->Drop();
      for (int i = 0; i < 200; ++i) references[i % 4]->Post(CallObject);
      references.clear();
    });
    // Waits of 0, 1 and 2 ms in turn let the end of the apartment meet the other thread at
    // different points.
    Sleep(static_cast<DWORD>(round % 3));
    // Ends the apartment before the join, while the other thread may still be posting; joining
    // first would remove the race.
    CoUninitialize();
    service.join();
  }
  EXPECT_EQ(record.live, 0);
  EXPECT_FALSE(record.called_off_thread);
}

}  // namespace
