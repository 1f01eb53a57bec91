#include "platform/com/apartment_queue.h"

#include <algorithm>
#include <utility>

ApartmentQueue::ApartmentQueue() : thread_(std::this_thread::get_id()) {}

void ApartmentQueue::PostLocked(std::function<void()> call) {
  calls_.push_back(std::move(call));
  posted_.notify_one();
}

void ApartmentQueue::AddHeldLocked(std::shared_ptr<HeldObject> held) {
  held_.push_back(std::move(held));
}

void ApartmentQueue::RemoveHeldLocked(const HeldObject* held) {
  std::erase_if(held_, [held](const auto& entry) { return entry.get() == held; });
}

void ApartmentQueue::RunCallsUntil(Clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (Clock::now() < deadline) {
    if (calls_.empty()) {
      posted_.wait_until(lock, deadline);
      continue;
    }
    RunFirstCall(lock);
  }
}

void ApartmentQueue::RunWaitingCalls() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (std::size_t waiting = calls_.size(); waiting > 0 && !calls_.empty(); --waiting) {
    RunFirstCall(lock);
  }
}

void ApartmentQueue::RunFirstCall(std::unique_lock<std::mutex>& lock) {
  std::function<void()> call = std::move(calls_.front());
  calls_.pop_front();
  lock.unlock();
  ++call_depth_;
  call();
  --call_depth_;
  call = nullptr;
  lock.lock();
}

void ApartmentQueue::End() {
  std::deque<std::function<void()>> never_run;
  std::vector<IUnknown*> still_held;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
    never_run.swap(calls_);
    for (const auto& held : held_) {
      if (held->object != nullptr) still_held.push_back(held->object);
      held->object = nullptr;
      held->dropped = true;
    }
    held_.clear();
  }
  // Outside the lock: destroying a call's captures or releasing an object may reach other
  // references of this apartment, which then find it ended.
  never_run.clear();
  for (IUnknown* object : still_held) object->Release();
}
