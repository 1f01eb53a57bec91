// ScriptedObject: what every scripted object of the fake service shares.
//
// References: references() counts the references that others hold: one for each pointer
// handed out through an out-parameter, AddRef and ServiceReference, minus each Release. An
// object is owned by its scenario (ScriptedService), never deleted by a final Release, so a
// use after the final Release is recorded, not a crash: every method call made while the count
// is zero is a violation ("job1.GetDisplayName without a reference"), and so is a Release at
// zero ("job1.Release below zero"), which leaves the count at zero.
//
// QueryInterface: the object answers the interfaces it implements, each S_OK by default;
// InterfaceAnswer(iid) scripts another answer (a failure code gives that code and null).
// Other identifiers get E_NOINTERFACE and null, a null out pointer E_POINTER.
// AnswerWith(iid, other) makes another object answer for one interface, as a tear-off would:
// the pointer handed out, the reference and every later call are `other`'s, so the log shows
// which interface a call went through ("job1.http.GetCustomHeaders", "job1.v2.Release").
#pragma once

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/com/guid.h"
#include "platform/com/hresult.h"
#include "platform/com/task_memory.h"
#include "platform/win32/types.h"
#include "tests/fakes/call_log.h"
#include "tests/fakes/replies.h"
#include "tests/fakes/responses.h"

namespace fakes {

class ScriptedObject {
 public:
  ScriptedObject(CallLog& log, std::string name);
  virtual ~ScriptedObject();
  ScriptedObject(const ScriptedObject&) = delete;
  ScriptedObject& operator=(const ScriptedObject&) = delete;

  const std::string& name() const { return name_; }
  ULONG references() const { return references_; }
  CallLog& log() const { return log_; }

  // REQUIRES: the object implements `iid`.
  Responses<HRESULT>& InterfaceAnswer(REFIID iid);
  // A successful QueryInterface for `iid` hands out `other` as that interface, counting the
  // reference on `other`; InterfaceAnswer(iid) still scripts the result.
  // REQUIRES: both objects implement `iid`; `other` lives as long as this object.
  void AnswerWith(REFIID iid, ScriptedObject& other);

 protected:
  // Records "<name>.<call>", and a violation when nobody holds a reference.
  void Record(const std::string& call);
  // Records without the reference check: for calls that create the object.
  void RecordCreation(const std::string& call);

  // Declares an interface that QueryInterface answers with `pointer` (the object as that
  // interface, so that the receiver's static_cast from void* is exact).
  void Implement(REFIID iid, void* pointer);

  // The shared bodies of the IUnknown methods.
  HRESULT AnswerQueryInterface(REFIID iid, void** out);
  ULONG CountAddRef();
  ULONG CountRelease();

  // One reference for a pointer that is being handed out through an out-parameter.
  void AddReference() { ++references_; }

  // Fills `*out` with a task-allocator copy of `text`, or null. E_OUTOFMEMORY when the block
  // cannot be had, S_OK otherwise.
  static HRESULT HandOutText(const std::optional<std::u16string>& text, LPWSTR* out);
  // `reply.result`, after handing out its text.
  static HRESULT AnswerText(const TextReply& reply, LPWSTR* out);
  // Fills `*out` with a task-allocator copy of `items`, or null.
  template <typename T>
  static HRESULT HandOutArray(const std::optional<std::vector<T>>& items, T** out) {
    *out = nullptr;
    if (!items) return S_OK;
    auto* block = static_cast<T*>(CoTaskMemAlloc(items->size() * sizeof(T)));
    if (block == nullptr) return E_OUTOFMEMORY;
    if (!items->empty()) std::memcpy(block, items->data(), items->size() * sizeof(T));
    *out = block;
    return S_OK;
  }

 private:
  friend class ServiceReference;

  struct Answer {
    IID iid;
    void* pointer;
    Responses<HRESULT> result;
    ScriptedObject* answered_by = nullptr;  // this object when null
  };

  Answer& FindAnswer(REFIID iid);

  CallLog& log_;
  std::string name_;
  ULONG references_ = 0;
  std::vector<Answer> answers_;
};

// The service's own reference for as long as this lives (around a callback call, say):
// counted, not recorded.
class ServiceReference {
 public:
  explicit ServiceReference(ScriptedObject& object) : object_(object) { ++object_.references_; }
  ~ServiceReference() { --object_.references_; }
  ServiceReference(const ServiceReference&) = delete;
  ServiceReference& operator=(const ServiceReference&) = delete;

 private:
  ScriptedObject& object_;
};

}  // namespace fakes
