// Owned<Interface>: an interface pointer a test got from the service and the one reference it
// carries, released when the holder goes, so that an assertion that ends a test early leaks no
// object (and the leak checker reports only real leaks).
//
// A call that hands out a reference writes it through Out() (OutUntyped() for QueryInterface's
// void**); Out() releases what the holder had first. The holder converts to the raw pointer for
// calls and comparisons that only look at the object; Reset() releases early.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

template <typename Interface>
class Owned {
 public:
  Owned() = default;
  // Takes over the reference that `adopted` carries.
  explicit Owned(Interface* adopted) : pointer_(adopted) {}
  ~Owned() { Reset(); }
  Owned(Owned&& other) noexcept : pointer_(std::exchange(other.pointer_, nullptr)) {}
  Owned& operator=(Owned&& other) noexcept {
    if (this != &other) {
      Reset();
      pointer_ = std::exchange(other.pointer_, nullptr);
    }
    return *this;
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;

  Interface* get() const { return pointer_; }
  Interface* operator->() const { return pointer_; }
  operator Interface*() const { return pointer_; }

  Interface** Out() {
    Reset();
    return &pointer_;
  }
  void** OutUntyped() {
    Reset();
    return reinterpret_cast<void**>(&pointer_);
  }

  void Reset() {
    if (pointer_ != nullptr) std::exchange(pointer_, nullptr)->Release();
  }

 private:
  Interface* pointer_ = nullptr;
};

// Takes over the references of the first `count` pointers of an array a call such as an
// enumerator's Next filled.
template <typename Interface>
std::vector<Owned<Interface>> AdoptAll(Interface* const* pointers, std::size_t count) {
  std::vector<Owned<Interface>> owned;
  for (std::size_t i = 0; i < count; ++i) owned.emplace_back(pointers[i]);
  return owned;
}
