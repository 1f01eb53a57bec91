/*
 * Plays a BITS job for the code under test and can also act as the service that calls back into
 * it. Incoming calls are logged and answered from scripted replies: some methods have their own
 * Responses, the rest share a map of results keyed by method name. The replies are independent of
 * each other, so no call changes the job's state or what a later getter says. The one thing a call
 * leaves behind is the notify interface, which the job holds by reference and which the Send
 * methods need registered before they can deliver an event.
 */
#include "tests/fakes/scripted_job.h"

#include <cstdlib>
#include <utility>

namespace fakes {

// `name` is copied into the base, not moved, because the file enumerator's name is built from it
// as well: the files of "job1" log as "job1.files". Unless scripted otherwise, EnumFiles hands out
// that enumerator with S_OK.
ScriptedJob::ScriptedJob(CallLog& log, std::string name)
    : ScriptedObject(log, name),
      files(log, name + ".files", IID_IEnumBackgroundCopyFiles),
      enum_files(ObjectReply<ScriptedFileEnumerator>{S_OK, &files}) {
  // Several bases each bring their own IUnknown, so a direct cast from `this` would be ambiguous.
  // Going through pointer() picks one, and COM expects every query for IUnknown on an object to
  // give the same address.
  Implement(IID_IUnknown, static_cast<IUnknown*>(pointer()));
  Implement(IID_IBackgroundCopyJob, static_cast<IBackgroundCopyJob*>(this));
  Implement(IID_IBackgroundCopyJob2, static_cast<IBackgroundCopyJob2*>(this));
  Implement(IID_IBackgroundCopyJob3, static_cast<IBackgroundCopyJob3*>(this));
  Implement(IID_IBackgroundCopyJob4, static_cast<IBackgroundCopyJob4*>(this));
  Implement(IID_IBackgroundCopyJob5, static_cast<IBackgroundCopyJob5*>(this));
  // This interface and the next are not part of the IBackgroundCopyJob chain, so their casts yield
  // other addresses within the same object.
  Implement(IID_IBackgroundCopyJobHttpOptions, static_cast<IBackgroundCopyJobHttpOptions*>(this));
  Implement(IID_IBitsTokenOptions, static_cast<IBitsTokenOptions*>(this));
  // Holds each name that the methods below pass to AnswerOther. A new method of that kind needs
  // its name here too, or its first call aborts.
  for (const char* method : {"AddFileSet",
                             "Suspend",
                             "GetType",
                             "GetTimes",
                             "SetDisplayName",
                             "SetDescription",
                             "GetPriority",
                             "GetNotifyFlags",
                             "GetNotifyInterface",
                             "SetMinimumRetryDelay",
                             "GetMinimumRetryDelay",
                             "SetNoProgressTimeout",
                             "GetNoProgressTimeout",
                             "GetErrorCount",
                             "SetProxySettings",
                             "TakeOwnership",
                             "SetNotifyCmdLine",
                             "GetReplyProgress",
                             "GetReplyData",
                             "SetReplyFileName",
                             "GetReplyFileName",
                             "SetCredentials",
                             "RemoveCredentials",
                             "ReplaceRemotePrefix",
                             "AddFileWithRanges",
                             "SetFileACLFlags",
                             "GetFileACLFlags",
                             "SetPeerCachingFlags",
                             "GetPeerCachingFlags",
                             "GetOwnerIntegrityLevel",
                             "GetOwnerElevationState",
                             "SetMaximumDownloadTime",
                             "GetMaximumDownloadTime",
                             "SetProperty",
                             "GetProperty",
                             "SetClientCertificateByID",
                             "SetClientCertificateByName",
                             "RemoveClientCertificate",
                             "SetCustomHeaders",
                             "SetSecurityFlags",
                             "GetSecurityFlags",
                             "SetHelperTokenFlags",
                             "GetHelperTokenFlags",
                             "SetHelperToken",
                             "ClearHelperToken"}) {
    other_results_.emplace(method, Responses<HRESULT>(E_NOTIMPL));
  }
}

// Gives back the reference taken in SetNotifyInterface if the caller never cleared it.
ScriptedJob::~ScriptedJob() { DropNotifyInterface(); }

// The new reference belongs to whoever receives the pointer, who must Release it.
void ScriptedJob::HandOut(IBackgroundCopyJob** out) {
  AddReference();
  *out = pointer();
}

Responses<HRESULT>& ScriptedJob::ResultOf(std::string_view method) {
  auto found = other_results_.find(method);
  // Reached by a misspelt name and by a method with its own Responses, such as "Resume".
  if (found == other_results_.end()) std::abort();
  return found->second;
}

// Logs the bare name, so arguments of these methods cannot be checked through the log. Out-values
// are the calling method's task, done before it comes here.
HRESULT ScriptedJob::AnswerOther(const char* method) {
  Record(method);
  return ResultOf(method).Take();
}

void ScriptedJob::DropNotifyInterface() {
  // The member is null before Release runs, so code reached from that Release cannot find the old
  // pointer here. A second call does nothing.
  if (notify_interface_ != nullptr) std::exchange(notify_interface_, nullptr)->Release();
}

// Shared path of the three Send methods: finds the callback interface on the registered object,
// runs `call` on it and returns its result. Without a registered object the answer is
// E_UNEXPECTED, and a refused query returns its own failure; in both cases `call` does not run.
template <typename Call>
HRESULT ScriptedJob::SendToCallback(Call call) {
  if (notify_interface_ == nullptr) return E_UNEXPECTED;
  void* answered = nullptr;
  // A success brings a reference of its own, released below. It keeps the callback usable even if
  // the callback clears the notify interface while it runs.
  HRESULT result = notify_interface_->QueryInterface(IID_IBackgroundCopyCallback, &answered);
  if (FAILED(result)) return result;
  auto* callback = static_cast<IBackgroundCopyCallback*>(answered);
  // Holds the job for the length of the call, as the callback receives a pointer to it; dropped on
  // return, after the callback has been released.
  ServiceReference job_reference(*this);
  result = call(callback);
  callback->Release();
  return result;
}

HRESULT ScriptedJob::SendJobTransferred() {
  return SendToCallback(
      [&](IBackgroundCopyCallback* callback) { return callback->JobTransferred(pointer()); });
}

HRESULT ScriptedJob::SendJobError(ScriptedError& error) {
  return SendToCallback([&](IBackgroundCopyCallback* callback) {
    // Taken inside the lambda, so the error is referenced only when a callback was found, and let
    // go as soon as JobError returns.
    ServiceReference error_reference(error);
    return callback->JobError(pointer(), error.pointer());
  });
}

HRESULT ScriptedJob::SendJobModification(DWORD reserved) {
  // `reserved` reaches the callback unchanged, so a test can send any value.
  return SendToCallback([&](IBackgroundCopyCallback* callback) {
    return callback->JobModification(pointer(), reserved);
  });
}

HRESULT ScriptedJob::QueryInterface(REFIID riid, void** ppvObject) {
  return AnswerQueryInterface(riid, ppvObject);
}
ULONG ScriptedJob::AddRef() { return CountAddRef(); }
ULONG ScriptedJob::Release() { return CountRelease(); }

// ---- IBackgroundCopyJob -----------------------------------------------------------------

HRESULT ScriptedJob::AddFileSet(ULONG, BG_FILE_INFO*) { return AnswerOther("AddFileSet"); }

// Both names go into the log, but nothing is added to `files`; a test that wants the file listed
// must put it in `files.items`.
HRESULT ScriptedJob::AddFile(LPCWSTR RemoteUrl, LPCWSTR LocalName) {
  Record("AddFile(" + LogText(RemoteUrl) + ", " + LogText(LocalName) + ")");
  return add_file.Take();
}

HRESULT ScriptedJob::EnumFiles(IEnumBackgroundCopyFiles** ppEnum) {
  Record("EnumFiles");
  // Comes before Take, so a null pointer uses up no queued reply. The other getters here that
  // return E_POINTER themselves keep the same order.
  if (ppEnum == nullptr) return E_POINTER;
  ObjectReply<ScriptedFileEnumerator> reply = enum_files.Take();
  *ppEnum = nullptr;
  // Object and result are separate parts of the reply: a script may give S_OK with no object,
  // which leaves the caller a null pointer.
  if (reply.object != nullptr) reply.object->HandOut(ppEnum);
  return reply.result;
}

HRESULT ScriptedJob::Suspend() { return AnswerOther("Suspend"); }

// Resume, Cancel and Complete only log and answer. GetState goes on giving its own scripted
// replies, so a test that expects a new state must script it.
HRESULT ScriptedJob::Resume() {
  Record("Resume");
  return resume.Take();
}

HRESULT ScriptedJob::Cancel() {
  Record("Cancel");
  return cancel.Take();
}

HRESULT ScriptedJob::Complete() {
  Record("Complete");
  return complete.Take();
}

HRESULT ScriptedJob::GetId(GUID* pVal) {
  Record("GetId");
  if (pVal == nullptr) return E_POINTER;
  IdReply reply = get_id.Take();
  // A reply without an id leaves the caller's GUID as it was, whatever the result says.
  if (reply.id) *pVal = *reply.id;
  return reply.result;
}

HRESULT ScriptedJob::GetType(BG_JOB_TYPE* pVal) {
  // The type a caller reads once a test scripts ResultOf("GetType") to succeed; with the default
  // E_NOTIMPL it is set all the same.
  if (pVal != nullptr) *pVal = BG_JOB_TYPE_DOWNLOAD;
  return AnswerOther("GetType");
}

HRESULT ScriptedJob::GetProgress(BG_JOB_PROGRESS* pVal) {
  Record("GetProgress");
  if (pVal == nullptr) return E_POINTER;
  ProgressReply reply = get_progress.Take();
  // Copied whole or not at all; without a scripted progress the caller keeps its old values.
  if (reply.progress) *pVal = *reply.progress;
  return reply.result;
}

HRESULT ScriptedJob::GetTimes(BG_JOB_TIMES* pVal) {
  if (pVal != nullptr) *pVal = {};
  return AnswerOther("GetTimes");
}

HRESULT ScriptedJob::GetState(BG_JOB_STATE* pVal) {
  Record("GetState");
  if (pVal == nullptr) return E_POINTER;
  StateReply reply = get_state.Take();
  // Independent of the result, so a failure can still carry a state and a success can come without
  // one.
  if (reply.state) *pVal = *reply.state;
  return reply.result;
}

HRESULT ScriptedJob::GetError(IBackgroundCopyError** ppError) {
  Record("GetError");
  if (ppError == nullptr) return E_POINTER;
  ObjectReply<ScriptedError> reply = get_error.Take();
  *ppError = nullptr;
  // The error arrives with a reference for the caller; when the reply has no object, the pointer
  // stays null.
  if (reply.object != nullptr) reply.object->HandOut(ppError);
  return reply.result;
}

HRESULT ScriptedJob::GetOwner(LPWSTR* pVal) {
  Record("GetOwner");
  // Take runs before AnswerText sees the pointer, so here, unlike in GetId, a call with a null
  // pointer still spends a reply. The same holds for the other getters that use AnswerText.
  return AnswerText(get_owner.Take(), pVal);
}

HRESULT ScriptedJob::SetDisplayName(LPCWSTR) { return AnswerOther("SetDisplayName"); }

HRESULT ScriptedJob::GetDisplayName(LPWSTR* pVal) {
  Record("GetDisplayName");
  return AnswerText(get_display_name.Take(), pVal);
}

HRESULT ScriptedJob::SetDescription(LPCWSTR) { return AnswerOther("SetDescription"); }

HRESULT ScriptedJob::GetDescription(LPWSTR* pVal) {
  Record("GetDescription");
  return AnswerText(get_description.Take(), pVal);
}

HRESULT ScriptedJob::SetPriority(BG_JOB_PRIORITY Val) {
  // Logs the enum as a decimal number: BG_JOB_PRIORITY_HIGH appears as "SetPriority(1)".
  Record("SetPriority(" + std::to_string(Val) + ")");
  return set_priority.Take();
}

HRESULT ScriptedJob::GetPriority(BG_JOB_PRIORITY* pVal) {
  if (pVal != nullptr) *pVal = BG_JOB_PRIORITY_FOREGROUND;
  return AnswerOther("GetPriority");
}

HRESULT ScriptedJob::SetNotifyFlags(ULONG Val) {
  // Logged in hexadecimal, so 1024 reads as 0x400.
  Record("SetNotifyFlags(" + LogHex(Val) + ")");
  return set_notify_flags.Take();
}

HRESULT ScriptedJob::GetNotifyFlags(ULONG* pVal) {
  // Zero whatever SetNotifyFlags was given, since that value is only logged.
  if (pVal != nullptr) *pVal = 0;
  return AnswerOther("GetNotifyFlags");
}

HRESULT ScriptedJob::SetNotifyInterface(IUnknown* Val) {
  // Logs only whether an object was passed, as its address would differ from run to run.
  Record(std::string("SetNotifyInterface(") + (Val != nullptr ? "object" : "null") + ")");
  HRESULT result = set_notify_interface.Take();
  // A scripted failure leaves the earlier registration in place and takes no reference to the new
  // object.
  if (FAILED(result)) return result;
  // Must come before the drop. If the same object is set again and the job holds its last
  // reference, the count goes from 1 to 2 and back to 1; the other order would reach 0 and destroy
  // it.
  if (Val != nullptr) Val->AddRef();
  DropNotifyInterface();
  // Null is accepted too and simply ends the registration.
  notify_interface_ = Val;
  return result;
}

HRESULT ScriptedJob::GetNotifyInterface(IUnknown** pVal) {
  // Null even while an interface is registered; the stored pointer is never handed out here.
  if (pVal != nullptr) *pVal = nullptr;
  return AnswerOther("GetNotifyInterface");
}

// The delay is dropped, so the getter below reports 0 afterwards.
HRESULT ScriptedJob::SetMinimumRetryDelay(ULONG) { return AnswerOther("SetMinimumRetryDelay"); }

HRESULT ScriptedJob::GetMinimumRetryDelay(ULONG* Seconds) {
  if (Seconds != nullptr) *Seconds = 0;
  return AnswerOther("GetMinimumRetryDelay");
}

HRESULT ScriptedJob::SetNoProgressTimeout(ULONG) { return AnswerOther("SetNoProgressTimeout"); }

HRESULT ScriptedJob::GetNoProgressTimeout(ULONG* Seconds) {
  if (Seconds != nullptr) *Seconds = 0;
  return AnswerOther("GetNoProgressTimeout");
}

HRESULT ScriptedJob::GetErrorCount(ULONG* Errors) {
  if (Errors != nullptr) *Errors = 0;
  return AnswerOther("GetErrorCount");
}

HRESULT ScriptedJob::SetProxySettings(BG_JOB_PROXY_USAGE, LPCWSTR, LPCWSTR) {
  return AnswerOther("SetProxySettings");
}

HRESULT ScriptedJob::GetProxySettings(BG_JOB_PROXY_USAGE* pProxyUsage, LPWSTR* pProxyList,
                                      LPWSTR* pProxyBypassList) {
  Record("GetProxySettings");
  // All three pointers are needed; one null among them refuses the call before a reply is taken or
  // a value written.
  if (pProxyUsage == nullptr || pProxyList == nullptr || pProxyBypassList == nullptr) {
    return E_POINTER;
  }
  ProxyReply reply = get_proxy_settings.Take();
  if (reply.usage) *pProxyUsage = *reply.usage;
  *pProxyBypassList = nullptr;
  HRESULT copied = HandOutText(reply.proxy_list, pProxyList);
  // Runs only after the first copy worked. The bypass list was set to null beforehand, so the
  // caller finds null there if the proxy list could not be copied.
  if (SUCCEEDED(copied)) copied = HandOutText(reply.bypass_list, pProxyBypassList);
  // A failed copy takes precedence over the scripted result, since the caller did not get the
  // texts that result speaks of.
  return FAILED(copied) ? copied : reply.result;
}

HRESULT ScriptedJob::TakeOwnership() { return AnswerOther("TakeOwnership"); }

// ---- IBackgroundCopyJob2 ----------------------------------------------------------------

HRESULT ScriptedJob::SetNotifyCmdLine(LPCWSTR, LPCWSTR) { return AnswerOther("SetNotifyCmdLine"); }

HRESULT ScriptedJob::GetNotifyCmdLine(LPWSTR* pProgram, LPWSTR* pParameters) {
  Record("GetNotifyCmdLine");
  if (pProgram == nullptr || pParameters == nullptr) return E_POINTER;
  TwoTextReply reply = get_notify_cmd_line.Take();
  *pParameters = nullptr;
  // Follows GetProxySettings: the parameters are already null, and are filled only if the program
  // was copied.
  HRESULT copied = HandOutText(reply.first, pProgram);
  if (SUCCEEDED(copied)) copied = HandOutText(reply.second, pParameters);
  return FAILED(copied) ? copied : reply.result;
}

HRESULT ScriptedJob::GetReplyProgress(BG_JOB_REPLY_PROGRESS* pProgress) {
  if (pProgress != nullptr) *pProgress = {};
  return AnswerOther("GetReplyProgress");
}

HRESULT ScriptedJob::GetReplyData(BYTE** ppBuffer, UINT64* pLength) {
  // Null buffer and zero length go together, so a scripted success describes an empty reply.
  if (ppBuffer != nullptr) *ppBuffer = nullptr;
  if (pLength != nullptr) *pLength = 0;
  return AnswerOther("GetReplyData");
}

HRESULT ScriptedJob::SetReplyFileName(LPCWSTR) { return AnswerOther("SetReplyFileName"); }

HRESULT ScriptedJob::GetReplyFileName(LPWSTR* pReplyFileName) {
  if (pReplyFileName != nullptr) *pReplyFileName = nullptr;
  return AnswerOther("GetReplyFileName");
}

// The credentials are neither read nor logged.
HRESULT ScriptedJob::SetCredentials(BG_AUTH_CREDENTIALS*) { return AnswerOther("SetCredentials"); }

HRESULT ScriptedJob::RemoveCredentials(BG_AUTH_TARGET, BG_AUTH_SCHEME) {
  return AnswerOther("RemoveCredentials");
}

// ---- IBackgroundCopyJob3 ----------------------------------------------------------------

HRESULT ScriptedJob::ReplaceRemotePrefix(LPCWSTR, LPCWSTR) {
  return AnswerOther("ReplaceRemotePrefix");
}

// Unlike AddFile, logs no names or ranges, and leaves `files` unchanged as well.
HRESULT ScriptedJob::AddFileWithRanges(LPCWSTR, LPCWSTR, DWORD, BG_FILE_RANGE*) {
  return AnswerOther("AddFileWithRanges");
}

HRESULT ScriptedJob::SetFileACLFlags(DWORD) { return AnswerOther("SetFileACLFlags"); }

HRESULT ScriptedJob::GetFileACLFlags(DWORD* Flags) {
  if (Flags != nullptr) *Flags = 0;
  return AnswerOther("GetFileACLFlags");
}

// ---- IBackgroundCopyJob4 ----------------------------------------------------------------

HRESULT ScriptedJob::SetPeerCachingFlags(DWORD) { return AnswerOther("SetPeerCachingFlags"); }

HRESULT ScriptedJob::GetPeerCachingFlags(DWORD* pFlags) {
  // Zero regardless of what was passed to SetPeerCachingFlags.
  if (pFlags != nullptr) *pFlags = 0;
  return AnswerOther("GetPeerCachingFlags");
}

HRESULT ScriptedJob::GetOwnerIntegrityLevel(ULONG* pLevel) {
  if (pLevel != nullptr) *pLevel = 0;
  return AnswerOther("GetOwnerIntegrityLevel");
}

HRESULT ScriptedJob::GetOwnerElevationState(BOOL* pElevated) {
  // With a scripted success the owner therefore counts as not elevated.
  if (pElevated != nullptr) *pElevated = FALSE;
  return AnswerOther("GetOwnerElevationState");
}

HRESULT ScriptedJob::SetMaximumDownloadTime(ULONG) { return AnswerOther("SetMaximumDownloadTime"); }

HRESULT ScriptedJob::GetMaximumDownloadTime(ULONG* pTimeout) {
  if (pTimeout != nullptr) *pTimeout = 0;
  return AnswerOther("GetMaximumDownloadTime");
}

// ---- IBackgroundCopyJob5 ----------------------------------------------------------------

HRESULT ScriptedJob::SetProperty(BITS_JOB_PROPERTY_ID, BITS_JOB_PROPERTY_VALUE) {
  return AnswerOther("SetProperty");
}

HRESULT ScriptedJob::GetProperty(BITS_JOB_PROPERTY_ID, BITS_JOB_PROPERTY_VALUE* PropertyValue) {
  // Clears the caller's value without looking at the property id.
  if (PropertyValue != nullptr) *PropertyValue = {};
  return AnswerOther("GetProperty");
}

// ---- IBackgroundCopyJobHttpOptions ------------------------------------------------------

HRESULT ScriptedJob::SetClientCertificateByID(BG_CERT_STORE_LOCATION, LPCWSTR, BYTE*) {
  // The certificate arguments are ignored and do not reach GetClientCertificate, which has its own
  // script.
  return AnswerOther("SetClientCertificateByID");
}

HRESULT ScriptedJob::SetClientCertificateByName(BG_CERT_STORE_LOCATION, LPCWSTR, LPCWSTR) {
  return AnswerOther("SetClientCertificateByName");
}

HRESULT ScriptedJob::RemoveClientCertificate() { return AnswerOther("RemoveClientCertificate"); }

HRESULT ScriptedJob::GetClientCertificate(BG_CERT_STORE_LOCATION* pStoreLocation,
                                          LPWSTR* pStoreName, BYTE** ppCertHashBlob,
                                          LPWSTR* pSubjectName) {
  Record("GetClientCertificate");
  // Any one null pointer refuses the call with no reply spent.
  if (pStoreLocation == nullptr || pStoreName == nullptr || ppCertHashBlob == nullptr ||
      pSubjectName == nullptr) {
    return E_POINTER;
  }
  CertificateReply reply = get_client_certificate.Take();
  // Left untouched when the script names no location, while the hash and subject name are always
  // reset to null.
  if (reply.location) *pStoreLocation = *reply.location;
  *ppCertHashBlob = nullptr;
  *pSubjectName = nullptr;
  // The copies run in order and stop at the first failure. If the hash cannot be copied, the
  // subject name is not tried and stays null, and the caller gets the hash's failure.
  HRESULT copied = HandOutText(reply.store_name, pStoreName);
  if (SUCCEEDED(copied)) copied = HandOutArray(reply.hash, ppCertHashBlob);
  if (SUCCEEDED(copied)) copied = HandOutText(reply.subject_name, pSubjectName);
  return FAILED(copied) ? copied : reply.result;
}

// The headers are not remembered; GetCustomHeaders returns what the test put in
// get_custom_headers.
HRESULT ScriptedJob::SetCustomHeaders(LPCWSTR) { return AnswerOther("SetCustomHeaders"); }

HRESULT ScriptedJob::GetCustomHeaders(LPWSTR* pRequestHeaders) {
  Record("GetCustomHeaders");
  return AnswerText(get_custom_headers.Take(), pRequestHeaders);
}

HRESULT ScriptedJob::SetSecurityFlags(ULONG) { return AnswerOther("SetSecurityFlags"); }

HRESULT ScriptedJob::GetSecurityFlags(ULONG* pFlags) {
  if (pFlags != nullptr) *pFlags = 0;
  return AnswerOther("GetSecurityFlags");
}

// ---- IBitsTokenOptions ------------------------------------------------------------------

HRESULT ScriptedJob::SetHelperTokenFlags(DWORD) { return AnswerOther("SetHelperTokenFlags"); }

HRESULT ScriptedJob::GetHelperTokenFlags(DWORD* pFlags) {
  // Zero even after SetHelperTokenFlags, which keeps nothing.
  if (pFlags != nullptr) *pFlags = 0;
  return AnswerOther("GetHelperTokenFlags");
}

HRESULT ScriptedJob::SetHelperToken() { return AnswerOther("SetHelperToken"); }

// Does not affect GetHelperTokenSid, which goes on answering from its own replies.
HRESULT ScriptedJob::ClearHelperToken() { return AnswerOther("ClearHelperToken"); }

HRESULT ScriptedJob::GetHelperTokenSid(LPWSTR* pSid) {
  Record("GetHelperTokenSid");
  return AnswerText(get_helper_token_sid.Take(), pSid);
}

}  // namespace fakes
