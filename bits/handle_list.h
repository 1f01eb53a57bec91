// BITS::CHandleList: an ordered list of owning handles (the job list, a job's file list).
//
// Ownership: the list owns its entries by the rule of BITS::CHandle: emptying or destroying
// the list releases every non-empty entry once, from the first to the last. Entries that no
// call filled stay empty and are skipped. The list cannot be copied or moved.
//
// Threads: used by one thread at a time; no lock.
#pragma once

#include <cstddef>
#include <memory>
#include <new>

#include "platform/com/hresult.h"
#include "platform/win32/types.h"

namespace BITS {

template <typename Handle>
class CHandleList {
 public:
  CHandleList() = default;
  ~CHandleList() { Clear(); }
  CHandleList(const CHandleList&) = delete;
  CHandleList& operator=(const CHandleList&) = delete;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  Handle& operator[](std::size_t index) { return entries_[index]; }
  const Handle& operator[](std::size_t index) const { return entries_[index]; }
  Handle* begin() { return entries_.get(); }
  Handle* end() { return entries_.get() + size_; }
  const Handle* begin() const { return entries_.get(); }
  const Handle* end() const { return entries_.get() + size_; }

  // Releases every reference held, first to last, and leaves no entries.
  void Clear() {
    for (Handle& entry : *this) entry.Reset();
    entries_.reset();
    size_ = 0;
  }

  // Empties the list, then gives it `count` empty entries. E_OUTOFMEMORY, and no entries,
  // when they cannot be had.
  HRESULT Reset(std::size_t count) {
    Clear();
    if (count == 0) return S_OK;
    entries_.reset(new (std::nothrow) Handle[count]);
    if (entries_ == nullptr) return E_OUTOFMEMORY;
    size_ = count;
    return S_OK;
  }

  // Fills the list from an enumerator of the service (IEnumBackgroundCopyJobs,
  // IEnumBackgroundCopyFiles): empties it, asks for the count, makes that many empty entries
  // and calls Next for one item into each entry in order. The length is the reported count,
  // not the number of items handed out. A failed GetCount leaves the list empty; a failed
  // Next ends the walk and leaves that entry and the following ones empty; S_FALSE does not
  // end it. Neither is a failure of the fill: the result is E_OUTOFMEMORY when the entries
  // cannot be had (the list is then empty), S_OK otherwise. The enumerator is not released.
  // REQUIRES: `enumerator` is not null.
  template <typename Enumerator>
  HRESULT FillFrom(Enumerator* enumerator) {
    Clear();
    ULONG count = 0;
    if (FAILED(enumerator->GetCount(&count))) return S_OK;
    HRESULT result = Reset(count);
    if (FAILED(result)) return result;
    for (Handle& entry : *this) {
      if (FAILED(enumerator->Next(1, entry.Receive(), nullptr))) break;
    }
    return S_OK;
  }

 private:
  std::unique_ptr<Handle[]> entries_;
  std::size_t size_ = 0;
};

}  // namespace BITS
