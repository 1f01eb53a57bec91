// ScriptedJob: a job, as IBackgroundCopyJob to IBackgroundCopyJob5,
// IBackgroundCopyJobHttpOptions and IBitsTokenOptions.
//
// Methods the program calls answer from the public Responses named after them, E_NOTIMPL
// until scripted, except EnumFiles, which hands out `files` with S_OK. Every other method
// records its call and answers ResultOf("<Method>"), E_NOTIMPL by default, its out-values
// cleared. Entries carry the arguments that matter: "job1.AddFile(http://h/f, /tmp/f)",
// "job1.SetPriority(0)", "job1.SetNotifyFlags(0x1B)", "job1.SetNotifyInterface(object)".
// QueryInterface answers IUnknown and every interface above (see ScriptedObject).
//
// Notifications: a successful SetNotifyInterface keeps the object given (one AddRef on it, as
// the service holds it) until it is replaced, cleared with null, DropNotifyInterface() is
// called or the job is destroyed. The Send* methods then call it as the service would: they
// ask it for IBackgroundCopyCallback, call the method with this job (and the error), holding
// a ServiceReference on each for the length of the call, and release the callback interface.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "platform/bits.h"
#include "tests/fakes/replies.h"
#include "tests/fakes/responses.h"
#include "tests/fakes/scripted_enumerator.h"
#include "tests/fakes/scripted_error.h"
#include "tests/fakes/scripted_file.h"
#include "tests/fakes/scripted_object.h"

namespace fakes {

using ScriptedFileEnumerator =
    ScriptedEnumerator<IEnumBackgroundCopyFiles, IBackgroundCopyFile, ScriptedFile>;

class ScriptedJob final : public ScriptedObject,
                          public IBackgroundCopyJob5,
                          public IBackgroundCopyJobHttpOptions,
                          public IBitsTokenOptions {
 public:
  ScriptedJob(CallLog& log, std::string name);
  ~ScriptedJob() override;

  IBackgroundCopyJob* pointer() { return this; }
  void HandOut(IBackgroundCopyJob** out);

  // The job's files, named "<job>.files"; EnumFiles hands it out by default.
  ScriptedFileEnumerator files;

  Responses<HRESULT> add_file{E_NOTIMPL};
  Responses<ObjectReply<ScriptedFileEnumerator>> enum_files;
  Responses<HRESULT> resume{E_NOTIMPL};
  Responses<HRESULT> cancel{E_NOTIMPL};
  Responses<HRESULT> complete{E_NOTIMPL};
  Responses<IdReply> get_id{IdReply{E_NOTIMPL}};
  Responses<ProgressReply> get_progress{ProgressReply{E_NOTIMPL}};
  Responses<StateReply> get_state{StateReply{E_NOTIMPL}};
  Responses<ObjectReply<ScriptedError>> get_error{ObjectReply<ScriptedError>{E_NOTIMPL}};
  Responses<TextReply> get_owner{TextReply{E_NOTIMPL}};
  Responses<TextReply> get_display_name{TextReply{E_NOTIMPL}};
  Responses<TextReply> get_description{TextReply{E_NOTIMPL}};
  Responses<HRESULT> set_priority{E_NOTIMPL};
  Responses<HRESULT> set_notify_flags{E_NOTIMPL};
  Responses<HRESULT> set_notify_interface{E_NOTIMPL};
  Responses<ProxyReply> get_proxy_settings{ProxyReply{E_NOTIMPL}};
  Responses<TwoTextReply> get_notify_cmd_line{TwoTextReply{E_NOTIMPL}};
  Responses<CertificateReply> get_client_certificate{CertificateReply{E_NOTIMPL}};
  Responses<TextReply> get_custom_headers{TextReply{E_NOTIMPL}};
  Responses<TextReply> get_helper_token_sid{TextReply{E_NOTIMPL}};

  // REQUIRES: `method` names a method of the job's interfaces not listed above.
  Responses<HRESULT>& ResultOf(std::string_view method);

  // The object kept by SetNotifyInterface, or null.
  IUnknown* notify_interface() const { return notify_interface_; }
  void DropNotifyInterface();

  // The callback's result; E_UNEXPECTED when no object is kept, the query's failure when it
  // does not answer IBackgroundCopyCallback.
  HRESULT SendJobTransferred();
  HRESULT SendJobError(ScriptedError& error);
  HRESULT SendJobModification(DWORD reserved);

  // IUnknown, for all four interfaces.
  HRESULT QueryInterface(REFIID riid, void** ppvObject) override;
  ULONG AddRef() override;
  ULONG Release() override;

  // IBackgroundCopyJob
  HRESULT AddFileSet(ULONG cFileCount, BG_FILE_INFO* pFileSet) override;
  HRESULT AddFile(LPCWSTR RemoteUrl, LPCWSTR LocalName) override;
  HRESULT EnumFiles(IEnumBackgroundCopyFiles** ppEnum) override;
  HRESULT Suspend() override;
  HRESULT Resume() override;
  HRESULT Cancel() override;
  HRESULT Complete() override;
  HRESULT GetId(GUID* pVal) override;
  HRESULT GetType(BG_JOB_TYPE* pVal) override;
  HRESULT GetProgress(BG_JOB_PROGRESS* pVal) override;
  HRESULT GetTimes(BG_JOB_TIMES* pVal) override;
  HRESULT GetState(BG_JOB_STATE* pVal) override;
  HRESULT GetError(IBackgroundCopyError** ppError) override;
  HRESULT GetOwner(LPWSTR* pVal) override;
  HRESULT SetDisplayName(LPCWSTR Val) override;
  HRESULT GetDisplayName(LPWSTR* pVal) override;
  HRESULT SetDescription(LPCWSTR Val) override;
  HRESULT GetDescription(LPWSTR* pVal) override;
  HRESULT SetPriority(BG_JOB_PRIORITY Val) override;
  HRESULT GetPriority(BG_JOB_PRIORITY* pVal) override;
  HRESULT SetNotifyFlags(ULONG Val) override;
  HRESULT GetNotifyFlags(ULONG* pVal) override;
  HRESULT SetNotifyInterface(IUnknown* Val) override;
  HRESULT GetNotifyInterface(IUnknown** pVal) override;
  HRESULT SetMinimumRetryDelay(ULONG Seconds) override;
  HRESULT GetMinimumRetryDelay(ULONG* Seconds) override;
  HRESULT SetNoProgressTimeout(ULONG Seconds) override;
  HRESULT GetNoProgressTimeout(ULONG* Seconds) override;
  HRESULT GetErrorCount(ULONG* Errors) override;
  HRESULT SetProxySettings(BG_JOB_PROXY_USAGE ProxyUsage, LPCWSTR ProxyList,
                           LPCWSTR ProxyBypassList) override;
  HRESULT GetProxySettings(BG_JOB_PROXY_USAGE* pProxyUsage, LPWSTR* pProxyList,
                           LPWSTR* pProxyBypassList) override;
  HRESULT TakeOwnership() override;

  // IBackgroundCopyJob2
  HRESULT SetNotifyCmdLine(LPCWSTR Program, LPCWSTR Parameters) override;
  HRESULT GetNotifyCmdLine(LPWSTR* pProgram, LPWSTR* pParameters) override;
  HRESULT GetReplyProgress(BG_JOB_REPLY_PROGRESS* pProgress) override;
  HRESULT GetReplyData(BYTE** ppBuffer, UINT64* pLength) override;
  HRESULT SetReplyFileName(LPCWSTR ReplyFileName) override;
  HRESULT GetReplyFileName(LPWSTR* pReplyFileName) override;
  HRESULT SetCredentials(BG_AUTH_CREDENTIALS* credentials) override;
  HRESULT RemoveCredentials(BG_AUTH_TARGET Target, BG_AUTH_SCHEME Scheme) override;

  // IBackgroundCopyJob3
  HRESULT ReplaceRemotePrefix(LPCWSTR OldPrefix, LPCWSTR NewPrefix) override;
  HRESULT AddFileWithRanges(LPCWSTR RemoteUrl, LPCWSTR LocalName, DWORD RangeCount,
                            BG_FILE_RANGE* Ranges) override;
  HRESULT SetFileACLFlags(DWORD Flags) override;
  HRESULT GetFileACLFlags(DWORD* Flags) override;

  // IBackgroundCopyJob4
  HRESULT SetPeerCachingFlags(DWORD Flags) override;
  HRESULT GetPeerCachingFlags(DWORD* pFlags) override;
  HRESULT GetOwnerIntegrityLevel(ULONG* pLevel) override;
  HRESULT GetOwnerElevationState(BOOL* pElevated) override;
  HRESULT SetMaximumDownloadTime(ULONG Timeout) override;
  HRESULT GetMaximumDownloadTime(ULONG* pTimeout) override;

  // IBackgroundCopyJob5
  HRESULT SetProperty(BITS_JOB_PROPERTY_ID PropertyId,
                      BITS_JOB_PROPERTY_VALUE PropertyValue) override;
  HRESULT GetProperty(BITS_JOB_PROPERTY_ID PropertyId,
                      BITS_JOB_PROPERTY_VALUE* PropertyValue) override;

  // IBackgroundCopyJobHttpOptions
  HRESULT SetClientCertificateByID(BG_CERT_STORE_LOCATION StoreLocation, LPCWSTR StoreName,
                                   BYTE* pCertHashBlob) override;
  HRESULT SetClientCertificateByName(BG_CERT_STORE_LOCATION StoreLocation, LPCWSTR StoreName,
                                     LPCWSTR SubjectName) override;
  HRESULT RemoveClientCertificate() override;
  HRESULT GetClientCertificate(BG_CERT_STORE_LOCATION* pStoreLocation, LPWSTR* pStoreName,
                               BYTE** ppCertHashBlob, LPWSTR* pSubjectName) override;
  HRESULT SetCustomHeaders(LPCWSTR RequestHeaders) override;
  HRESULT GetCustomHeaders(LPWSTR* pRequestHeaders) override;
  HRESULT SetSecurityFlags(ULONG Flags) override;
  HRESULT GetSecurityFlags(ULONG* pFlags) override;

  // IBitsTokenOptions
  HRESULT SetHelperTokenFlags(DWORD UsageFlags) override;
  HRESULT GetHelperTokenFlags(DWORD* pFlags) override;
  HRESULT SetHelperToken() override;
  HRESULT ClearHelperToken() override;
  HRESULT GetHelperTokenSid(LPWSTR* pSid) override;

 private:
  HRESULT AnswerOther(const char* method);
  // Asks the kept object for IBackgroundCopyCallback and runs `call` with it.
  template <typename Call>
  HRESULT SendToCallback(Call call);

  std::map<std::string, Responses<HRESULT>, std::less<>> other_results_;
  IUnknown* notify_interface_ = nullptr;
};

}  // namespace fakes
