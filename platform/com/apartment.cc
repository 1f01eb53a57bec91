#include "platform/com/apartment.h"

#include <mutex>
#include <utility>

#include "platform/com/apartment_queue.h"

namespace {

// The queue outlives the apartment for as long as a reference does, so that a post after the
// end finds it ended instead of freed. Posted calls capture the HeldObject, never the
// reference, which its owner may destroy on any thread while they wait.
class QueuedApartmentReference final : public ApartmentReference {
 public:
  QueuedApartmentReference(std::shared_ptr<ApartmentQueue> queue, std::shared_ptr<HeldObject> held)
      : queue_(std::move(queue)), held_(std::move(held)) {}

  ~QueuedApartmentReference() override { Drop(); }

  bool Post(std::function<void(IUnknown* object)> call) override {
    if (!call) return false;
    std::lock_guard<std::mutex> lock(queue_->mutex());
    if (queue_->EndedLocked() || held_->dropped) return false;
    ++held_->pending_calls;
    queue_->PostLocked([queue = queue_.get(), held = held_, call = std::move(call)] {
      RunCall(queue, held.get(), call);
    });
    return true;
  }

  void Drop() override {
    std::unique_lock<std::mutex> lock(queue_->mutex());
    if (held_->dropped) return;
    held_->dropped = true;
    if (queue_->EndedLocked()) return;
    // At once only where no earlier call is waiting and no posted call is on the stack, which
    // might still be using the object.
    if (queue_->IsApartmentThread() && !queue_->InPostedCall() && held_->pending_calls == 0) {
      IUnknown* object = TakeObjectLocked(queue_.get(), held_.get());
      lock.unlock();
      object->Release();
      return;
    }
    queue_->PostLocked([queue = queue_.get(), held = held_] { ReleaseHeld(queue, held.get()); });
  }

  bool IsApartmentThread() const override { return queue_->IsApartmentThread(); }

 private:
  static IUnknown* TakeObjectLocked(ApartmentQueue* queue, HeldObject* held) {
    IUnknown* object = held->object;
    held->object = nullptr;
    queue->RemoveHeldLocked(held);
    return object;
  }

  // Both run on the apartment's thread, from its queue, which is therefore alive.
  static void RunCall(ApartmentQueue* queue, HeldObject* held,
                      const std::function<void(IUnknown*)>& call) {
    IUnknown* object;
    {
      std::lock_guard<std::mutex> lock(queue->mutex());
      --held->pending_calls;
      object = held->object;
    }
    // Only this thread releases the object, so it stays alive through the call.
    if (object != nullptr) call(object);
  }

  static void ReleaseHeld(ApartmentQueue* queue, HeldObject* held) {
    IUnknown* object;
    {
      std::lock_guard<std::mutex> lock(queue->mutex());
      object = TakeObjectLocked(queue, held);
    }
    if (object != nullptr) object->Release();
  }

  const std::shared_ptr<ApartmentQueue> queue_;
  const std::shared_ptr<HeldObject> held_;
};

}  // namespace

void RunWaitingCalls() {
  if (std::shared_ptr<ApartmentQueue> queue = CurrentApartmentQueue()) queue->RunWaitingCalls();
}

HRESULT ApartmentReference::Create(IUnknown* object, std::shared_ptr<ApartmentReference>* out) {
  if (out == nullptr) return E_POINTER;
  out->reset();
  if (object == nullptr) return E_POINTER;
  std::shared_ptr<ApartmentQueue> queue = CurrentApartmentQueue();
  if (queue == nullptr) return CO_E_NOTINITIALIZED;
  auto held = std::make_shared<HeldObject>();
  auto reference = std::make_shared<QueuedApartmentReference>(queue, held);
  object->AddRef();
  {
    std::lock_guard<std::mutex> lock(queue->mutex());
    held->object = object;
    queue->AddHeldLocked(std::move(held));
  }
  *out = std::move(reference);
  return S_OK;
}
