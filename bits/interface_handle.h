// BITS::CHandle: one interface pointer of the service and the reference it carries.
//
// Ownership: a handle starts empty; a service call fills it through the out-parameter that
// Receive() (or ReceiveUntyped() for a void** parameter) gives, and the pointer written there
// carries one reference, which the handle keeps. The handle releases it exactly once: when it is
// destroyed, or earlier through Reset(). It never calls AddRef and cannot be copied or moved, so
// no second handle can ever own the same reference.
//
// BITS::CBorrowed<Handle> wraps a pointer that someone else owns (the service passes one into a
// callback method): it takes no reference and releases nothing. A borrowed handle must not be
// reset or refilled.
//
// Threads: a handle is used by one thread at a time and carries no lock.
#pragma once

#include <type_traits>
#include <utility>

#include "platform/com/unknown.h"

namespace BITS {

template <typename Interface>
class CHandle {
  static_assert(std::is_base_of_v<IUnknown, Interface>);

 public:
  using InterfaceType = Interface;

  // The void** out-parameter of QueryInterface or CoCreateInstance. It receives the pointer in
  // an untyped slot of its own and stores it into the handle when the call's full expression
  // ends, so the handle is never written through a pointer of another type.
  class UntypedReceiver {
   public:
    explicit UntypedReceiver(Interface** target) : target_(target) {}
    ~UntypedReceiver() { *target_ = static_cast<Interface*>(received_); }
    UntypedReceiver(const UntypedReceiver&) = delete;
    UntypedReceiver& operator=(const UntypedReceiver&) = delete;

    operator void**() { return &received_; }

   private:
    Interface** target_;
    void* received_ = nullptr;
  };

  CHandle() = default;
  ~CHandle() {
    if (pointer_ != nullptr) pointer_->Release();
  }
  CHandle(const CHandle&) = delete;
  CHandle& operator=(const CHandle&) = delete;

  Interface* get() const { return pointer_; }
  // REQUIRES: the handle is not empty.
  Interface* operator->() const { return pointer_; }
  explicit operator bool() const { return pointer_ != nullptr; }

  // Releases the reference held, if any, and gives the address into which a service call
  // writes the new pointer. A call that fails and writes null leaves the handle empty.
  Interface** Receive() {
    Reset();
    return &pointer_;
  }
  // As Receive(), for a void** out-parameter. Use it within one call expression:
  // job->QueryInterface(IID_IBackgroundCopyJob2, job2.ReceiveUntyped()).
  UntypedReceiver ReceiveUntyped() {
    Reset();
    return UntypedReceiver(&pointer_);
  }

  // Releases the reference now, if there is one; the handle is empty afterwards.
  void Reset() {
    if (pointer_ != nullptr) std::exchange(pointer_, nullptr)->Release();
  }

 private:
  template <typename>
  friend class CBorrowed;

  Interface* pointer_ = nullptr;
};

// A handle around a pointer owned elsewhere, for the length of one callback method call:
//   BITS::CBorrowed<BITS::CJob> job(pJob);
//   return OnTransferred(job);  // binds to BITS::CJob&
template <typename Handle>
class CBorrowed : public Handle {
 public:
  explicit CBorrowed(typename Handle::InterfaceType* pointer) { this->pointer_ = pointer; }
  // Empties the handle before its own destructor runs, so that nothing is released.
  ~CBorrowed() { this->pointer_ = nullptr; }
};

}  // namespace BITS
