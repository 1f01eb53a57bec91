/*
 * Keeps the reference count, the interface table and the call log entries behind each scripted
 * object. Derived constructors fill the table with Implement, and QueryInterface later searches
 * it. Calls are checked against the count as it stands before they take effect, and nothing is
 * deleted at zero, so misuse ends up in the log.
 */
#include "tests/fakes/scripted_object.h"

#include <cstdlib>
#include <cstring>

namespace fakes {

ScriptedObject::ScriptedObject(CallLog& log, std::string name) : log_(log), name_(std::move(name)) {
  log_.Enter(this);
}

ScriptedObject::~ScriptedObject() { log_.Leave(this); }

ScriptedObject::Answer& ScriptedObject::FindAnswer(REFIID iid) {
  for (Answer& answer : answers_) {
    if (answer.iid == iid) return answer;
  }
  // A test that scripts an interface the object does not have is mistaken about the object.
  std::abort();
}

Responses<HRESULT>& ScriptedObject::InterfaceAnswer(REFIID iid) { return FindAnswer(iid).result; }

void ScriptedObject::AnswerWith(REFIID iid, ScriptedObject& other) {
  other.FindAnswer(iid);  // aborts when `other` cannot answer for it
  FindAnswer(iid).answered_by = &other;
}

void ScriptedObject::Record(const std::string& call) {
  std::string entry = name_ + "." + call;
  // The check precedes any change to the count, so an AddRef at zero is a violation even though it
  // brings the count to one.
  if (references_ == 0) log_.AddViolation(entry + " without a reference");
  log_.Add(std::move(entry));
}

void ScriptedObject::RecordCreation(const std::string& call) { log_.Add(name_ + "." + call); }

void ScriptedObject::Implement(REFIID iid, void* pointer) {
  answers_.push_back({iid, pointer, Responses<HRESULT>(S_OK)});
}

HRESULT ScriptedObject::AnswerQueryInterface(REFIID iid, void** out) {
  Record("QueryInterface(" + LogInterfaceName(iid) + ")");
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  for (Answer& answer : answers_) {
    if (answer.iid != iid) continue;
    // This object's scripted result decides first, even where another object answers. A failure
    // therefore hands out nothing and adds no reference on either.
    HRESULT result = answer.result.Take();
    if (FAILED(result)) return result;
    if (answer.answered_by != nullptr) {
      // The reference goes to the object whose pointer is handed out, since the caller's Release
      // will arrive there.
      answer.answered_by->AddReference();
      *out = answer.answered_by->FindAnswer(iid).pointer;
      return result;
    }
    AddReference();
    *out = answer.pointer;
    return result;
  }
  return E_NOINTERFACE;
}

ULONG ScriptedObject::CountAddRef() {
  Record("AddRef");
  return ++references_;
}

ULONG ScriptedObject::CountRelease() {
  // Builds its entry without Record, so that a Release at zero is reported once, as "below zero".
  // Returning early also keeps the unsigned count from wrapping.
  std::string entry = name_ + ".Release";
  if (references_ == 0) {
    log_.AddViolation(entry + " below zero");
    log_.Add(std::move(entry));
    return 0;
  }
  log_.Add(std::move(entry));
  return --references_;
}

HRESULT ScriptedObject::HandOutText(const std::optional<std::u16string>& text, LPWSTR* out) {
  *out = nullptr;
  if (!text) return S_OK;
  // Room for the terminator, which c_str() supplies: u"name" takes (4 + 1) * 2 = 10 bytes.
  std::size_t bytes = (text->size() + 1) * sizeof(WCHAR);
  auto* block = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
  if (block == nullptr) return E_OUTOFMEMORY;
  std::memcpy(block, text->c_str(), bytes);
  *out = block;
  return S_OK;
}

HRESULT ScriptedObject::AnswerText(const TextReply& reply, LPWSTR* out) {
  if (out == nullptr) return E_POINTER;
  HRESULT copied = HandOutText(reply.text, out);
  // A failed allocation overrides the scripted result, so a success is never reported with its
  // text missing.
  return FAILED(copied) ? copied : reply.result;
}

}  // namespace fakes
