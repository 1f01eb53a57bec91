/*
 * Turns what the scripted objects report into text that tests can compare. The log keeps plain
 * pointers to the objects that have entered it and asks each for its count only when
 * HeldReferences is called, so an object must leave before it is destroyed. The free functions
 * format call arguments: wide text becomes UTF-8 through AppendUtf8, numbers become hex, and
 * interface ids become names from a table.
 */
#include "tests/fakes/call_log.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <utility>

#include "platform/bits.h"
#include "tests/fakes/scripted_object.h"

namespace fakes {
namespace {

void AppendUtf8(std::uint32_t code_point, std::string& out) {
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out += static_cast<char>(0xC0 | (code_point >> 6));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    out += static_cast<char>(0xE0 | (code_point >> 12));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code_point >> 18));
    out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  }
}

// The size is spelled out, so a new entry needs a larger number; a size above the entry count
// would leave null names for LogInterfaceName to return.
const std::array<std::pair<IID, const char*>, 20> kInterfaceNames = {{
    {IID_IUnknown, "IUnknown"},
    {IID_IBackgroundCopyManager, "IBackgroundCopyManager"},
    {IID_IEnumBackgroundCopyJobs, "IEnumBackgroundCopyJobs"},
    {IID_IEnumBackgroundCopyFiles, "IEnumBackgroundCopyFiles"},
    {IID_IBackgroundCopyJob, "IBackgroundCopyJob"},
    {IID_IBackgroundCopyJob2, "IBackgroundCopyJob2"},
    {IID_IBackgroundCopyJob3, "IBackgroundCopyJob3"},
    {IID_IBackgroundCopyJob4, "IBackgroundCopyJob4"},
    {IID_IBackgroundCopyJob5, "IBackgroundCopyJob5"},
    {IID_IBackgroundCopyJobHttpOptions, "IBackgroundCopyJobHttpOptions"},
    {IID_IBitsTokenOptions, "IBitsTokenOptions"},
    {IID_IBackgroundCopyFile, "IBackgroundCopyFile"},
    {IID_IBackgroundCopyFile2, "IBackgroundCopyFile2"},
    {IID_IBackgroundCopyFile3, "IBackgroundCopyFile3"},
    {IID_IBackgroundCopyFile4, "IBackgroundCopyFile4"},
    {IID_IBackgroundCopyFile5, "IBackgroundCopyFile5"},
    {IID_IBackgroundCopyFile6, "IBackgroundCopyFile6"},
    {IID_IBackgroundCopyError, "IBackgroundCopyError"},
    {IID_IBackgroundCopyCallback, "IBackgroundCopyCallback"},
    {IID_IBackgroundCopyCallback2, "IBackgroundCopyCallback2"},
}};

}  // namespace

std::vector<std::string> CallLog::HeldReferences() const {
  std::vector<std::string> held;
  for (const ScriptedObject* object : objects_) {
    if (object->references() != 0) {
      held.push_back(object->name() + " holds " + std::to_string(object->references()));
    }
  }
  return held;
}

void CallLog::Leave(const ScriptedObject* object) {
  // Erasing keeps the others in order of entry, which is the order HeldReferences reports.
  objects_.erase(std::remove(objects_.begin(), objects_.end(), object), objects_.end());
}

std::string LogText(LPCWSTR text) {
  if (text == nullptr) return "null";
  std::string out;
  for (LPCWSTR unit = text; *unit != 0; ++unit) {
    std::uint32_t code_point = *unit;
    // Reading unit[1] stays within the text: the current unit is not the terminator, and a
    // terminator in next place fails the range test.
    if (code_point >= 0xD800 && code_point < 0xDC00 && unit[1] >= 0xDC00 && unit[1] < 0xE000) {
      // For example, D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600, written as F0 9F 98 80.
      code_point = 0x10000 + ((code_point - 0xD800) << 10) + (unit[1] - 0xDC00);
      ++unit;
    } else if (code_point >= 0xD800 && code_point < 0xE000) {
      // Half a surrogate pair has no UTF-8 form, so the replacement character (EF BF BD) stands
      // in.
      code_point = 0xFFFD;
    }
    AppendUtf8(code_point, out);
  }
  return out;
}

std::string LogHex(std::uint32_t value) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "0x%X", static_cast<unsigned>(value));
  return buffer;
}

std::string LogInterfaceName(REFIID iid) {
  for (const auto& [known, name] : kInterfaceNames) {
    if (known == iid) return name;
  }
  // The spelled-out form takes 38 characters and a terminator.
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                static_cast<unsigned>(iid.Data1), iid.Data2, iid.Data3, iid.Data4[0], iid.Data4[1],
                iid.Data4[2], iid.Data4[3], iid.Data4[4], iid.Data4[5], iid.Data4[6], iid.Data4[7]);
  return buffer;
}

}  // namespace fakes
