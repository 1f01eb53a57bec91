// Responses<Reply>: what one scripted method answers, call after call.
//
//   job.get_state.Queue({S_OK, BG_JOB_STATE_CONNECTING})      // first call
//                .Queue({S_OK, BG_JOB_STATE_TRANSFERRING})    // second call
//                .Otherwise({S_OK, BG_JOB_STATE_TRANSFERRED}); // every call after those
//   job.resume.Always(S_OK);                                   // every call from now on
//
// A reply may carry an action, run inside the call just before the method answers (a callback
// sent by the service while the program polls, say).
#pragma once

#include <deque>
#include <functional>
#include <utility>

namespace fakes {

template <typename Reply>
class Responses {
 public:
  explicit Responses(Reply fallback) : fallback_{std::move(fallback), {}} {}

  // Every later call answers `reply`; replies still queued are dropped.
  Responses& Always(Reply reply, std::function<void()> action = {}) {
    queue_.clear();
    return Otherwise(std::move(reply), std::move(action));
  }
  // The first call not yet given a queued reply answers `reply`.
  Responses& Queue(Reply reply, std::function<void()> action = {}) {
    queue_.push_back({std::move(reply), std::move(action)});
    return *this;
  }
  // Calls made after the queued replies are used up answer `reply`.
  Responses& Otherwise(Reply reply, std::function<void()> action = {}) {
    fallback_ = {std::move(reply), std::move(action)};
    return *this;
  }

  // Used by the scripted method: the answer to this call, after running its action.
  Reply Take() {
    ++calls_;
    Entry entry = fallback_;
    if (!queue_.empty()) {
      entry = std::move(queue_.front());
      queue_.pop_front();
    }
    if (entry.action) entry.action();
    return entry.reply;
  }

  int calls() const { return calls_; }

 private:
  struct Entry {
    Reply reply;
    std::function<void()> action;
  };

  std::deque<Entry> queue_;
  Entry fallback_;
  int calls_ = 0;
};

}  // namespace fakes
