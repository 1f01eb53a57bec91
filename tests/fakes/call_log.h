// The shared record of one scenario: every call made into the scripted objects, in order, and
// every breach of the reference rules they noticed.
//
// Entries read "<object>.<method>" or "<object>.<method>(<arguments>)", e.g. "manager.EnumJobs(0)",
// "jobs.Next(1, nullptr)", "job1.GetDisplayName", "job1.Release". Violations read e.g.
// "job1.Release below zero" or "job1.GetDisplayName without a reference".
//
// Single-threaded, like the program under test.
#pragma once

#include <string>
#include <vector>

#include "platform/com/guid.h"
#include "platform/win32/types.h"

namespace fakes {

class ScriptedObject;

class CallLog {
 public:
  CallLog() = default;
  CallLog(const CallLog&) = delete;
  CallLog& operator=(const CallLog&) = delete;

  void Add(std::string call) { calls_.push_back(std::move(call)); }
  void AddViolation(std::string violation) { violations_.push_back(std::move(violation)); }

  const std::vector<std::string>& calls() const { return calls_; }
  const std::vector<std::string>& violations() const { return violations_; }

  // Forgets the calls recorded so far (a test's set-up, say); violations stay.
  void ClearCalls() { calls_.clear(); }

  // One line per object that someone still holds references to, e.g. "job1 holds 1".
  std::vector<std::string> HeldReferences() const;

  // Objects enter and leave the scenario as they are made and destroyed.
  void Enter(const ScriptedObject* object) { objects_.push_back(object); }
  void Leave(const ScriptedObject* object);

 private:
  std::vector<std::string> calls_;
  std::vector<std::string> violations_;
  std::vector<const ScriptedObject*> objects_;
};

// How arguments appear in entries.
std::string LogText(LPCWSTR text);         // UTF-8, or "null"
std::string LogHex(std::uint32_t value);   // "0x80040154", upper-case digits
std::string LogInterfaceName(REFIID iid);  // "IBackgroundCopyJob2", or the GUID spelled out

}  // namespace fakes
