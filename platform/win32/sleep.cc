/*
 * Waits until a fixed deadline, sleeping plainly on a thread without an apartment and otherwise
 * running the apartment's posted calls meanwhile.
 */
#include "platform/win32/sleep.h"

#include <chrono>
#include <memory>
#include <thread>

#include "platform/com/apartment_queue.h"

void Sleep(DWORD milliseconds) {
  const auto deadline = ApartmentQueue::Clock::now() + std::chrono::milliseconds(milliseconds);
  std::shared_ptr<ApartmentQueue> queue = CurrentApartmentQueue();
  if (queue == nullptr) {
    std::this_thread::sleep_until(deadline);
    return;
  }
  queue->RunCallsUntil(deadline);
}
