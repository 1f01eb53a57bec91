// The replies a scripted method can be given.
//
// One rule for all of them: every output a reply gives is written or handed out, whatever its
// result (a failure that hands out an object anyway, say); an output it leaves out is written
// as null, zero or not at all, as each field says. Texts and arrays are handed out as fresh
// task-allocator blocks (CoTaskMemAlloc); objects with one new reference for the receiver.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/bits.h"
#include "platform/com/hresult.h"

namespace fakes {

class ScriptedError;
class ScriptedJob;

// One text. {S_OK, u"name"}, {S_FALSE, u"name"}, {S_OK} (null text), {E_FAIL}.
struct TextReply {
  HRESULT result = S_OK;
  std::optional<std::u16string> text = std::nullopt;  // null when absent
};

// Two texts at once (GetNotifyCmdLine).
struct TwoTextReply {
  HRESULT result = S_OK;
  std::optional<std::u16string> first = std::nullopt;
  std::optional<std::u16string> second = std::nullopt;
};

// An object handed out (EnumJobs, EnumFiles, GetError): null when `object` is.
template <typename Object>
struct ObjectReply {
  HRESULT result = S_OK;
  Object* object = nullptr;
};

struct CreateJobReply {
  HRESULT result = S_OK;
  ScriptedJob* job = nullptr;             // the job handed out; null when absent
  std::optional<GUID> id = std::nullopt;  // not written when absent
};

// GetCount of an enumerator.
struct CountReply {
  HRESULT result = S_OK;
  // When absent: the number of the enumerator's items if the result is a success, nothing
  // written otherwise.
  std::optional<ULONG> count = std::nullopt;
};

struct StateReply {
  HRESULT result = S_OK;
  std::optional<BG_JOB_STATE> state = std::nullopt;  // not written when absent
};

struct ProgressReply {
  HRESULT result = S_OK;
  std::optional<BG_JOB_PROGRESS> progress = std::nullopt;  // not written when absent
};

struct IdReply {
  HRESULT result = S_OK;
  std::optional<GUID> id = std::nullopt;  // not written when absent
};

struct ProxyReply {
  HRESULT result = S_OK;
  std::optional<BG_JOB_PROXY_USAGE> usage = std::nullopt;  // not written when absent
  std::optional<std::u16string> proxy_list = std::nullopt;
  std::optional<std::u16string> bypass_list = std::nullopt;
};

struct CertificateReply {
  HRESULT result = S_OK;
  std::optional<BG_CERT_STORE_LOCATION> location = std::nullopt;  // not written when absent
  std::optional<std::u16string> store_name = std::nullopt;
  std::optional<std::vector<BYTE>> hash =
      std::nullopt;  // handed out as a block of exactly these bytes
  std::optional<std::u16string> subject_name = std::nullopt;
};

// GetFileRanges, GetFilledFileRanges: the count as given, and an array of exactly the given
// ranges (which need not match the count: a null array with a count of 3, say).
struct RangesReply {
  HRESULT result = S_OK;
  DWORD count = 0;
  std::optional<std::vector<BG_FILE_RANGE>> ranges = std::nullopt;
};

}  // namespace fakes
