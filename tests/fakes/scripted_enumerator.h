// ScriptedEnumerator: IEnumBackgroundCopyJobs or IEnumBackgroundCopyFiles over a list of
// scripted items.
//
//   GetCount  get_count: by default S_OK and the number of `items`.
//   Next      next_result: a success walks `items` (S_OK while celt items remain, S_FALSE and
//             null entries once they run out); a failure code fails that call, hands out
//             nothing and does not move the walk. Entries: "jobs.Next(1, nullptr)" or
//             "jobs.Next(2, &fetched)".
//   Skip, Reset  move the walk as the interface says (S_OK, or S_FALSE past the end).
//   Clone     clone_result, E_NOTIMPL by default; hands out nothing.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/bits.h"
#include "tests/fakes/replies.h"
#include "tests/fakes/responses.h"
#include "tests/fakes/scripted_object.h"

namespace fakes {

template <typename EnumeratorInterface, typename ItemInterface, typename ItemObject>
class ScriptedEnumerator final : public ScriptedObject, public EnumeratorInterface {
 public:
  ScriptedEnumerator(CallLog& log, std::string name, REFIID iid)
      : ScriptedObject(log, std::move(name)) {
    Implement(IID_IUnknown, static_cast<IUnknown*>(pointer()));
    Implement(iid, pointer());
  }

  EnumeratorInterface* pointer() { return this; }
  void HandOut(EnumeratorInterface** out) {
    AddReference();
    *out = pointer();
  }

  std::vector<ItemObject*> items;
  Responses<CountReply> get_count{CountReply{}};
  Responses<HRESULT> next_result{S_OK};
  Responses<HRESULT> clone_result{E_NOTIMPL};

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    return AnswerQueryInterface(riid, ppv);
  }
  ULONG AddRef() override { return CountAddRef(); }
  ULONG Release() override { return CountRelease(); }

  HRESULT Next(ULONG celt, ItemInterface** rgelt, ULONG* pceltFetched) override {
    Record("Next(" + std::to_string(celt) + (pceltFetched ? ", &fetched)" : ", nullptr)"));
    if (rgelt == nullptr) return E_POINTER;
    if (pceltFetched == nullptr && celt != 1) return E_INVALIDARG;
    for (ULONG i = 0; i < celt; ++i) rgelt[i] = nullptr;
    if (pceltFetched != nullptr) *pceltFetched = 0;
    HRESULT result = next_result.Take();
    if (FAILED(result)) return result;
    ULONG fetched = 0;
    while (fetched < celt && position_ < items.size()) {
      items[position_++]->HandOut(&rgelt[fetched++]);
    }
    if (pceltFetched != nullptr) *pceltFetched = fetched;
    return fetched == celt ? S_OK : S_FALSE;
  }
  HRESULT Skip(ULONG celt) override {
    Record("Skip(" + std::to_string(celt) + ")");
    std::size_t left = items.size() - position_;
    position_ += celt < left ? celt : left;
    return celt <= left ? S_OK : S_FALSE;
  }
  HRESULT Reset() override {
    Record("Reset");
    position_ = 0;
    return S_OK;
  }
  HRESULT Clone(EnumeratorInterface** ppenum) override {
    Record("Clone");
    if (ppenum == nullptr) return E_POINTER;
    *ppenum = nullptr;
    return clone_result.Take();
  }
  HRESULT GetCount(ULONG* puCount) override {
    Record("GetCount");
    if (puCount == nullptr) return E_POINTER;
    CountReply reply = get_count.Take();
    if (reply.count) {
      *puCount = *reply.count;
    } else if (SUCCEEDED(reply.result)) {
      *puCount = static_cast<ULONG>(items.size());
    }
    return reply.result;
  }

 private:
  std::size_t position_ = 0;
};

}  // namespace fakes
