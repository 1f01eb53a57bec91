// The background copy service's public interfaces, structures, constants and identifiers.
//
// Every method returns an HRESULT. Texts are UTF-16; a text, hash blob or range array handed
// out through an out-parameter comes from the task allocator (platform/com/task_memory.h) and
// its receiver frees it with CoTaskMemFree. An interface pointer handed out carries one
// reference for its receiver. Methods appear in declaration (slot) order.
#pragma once

#include "platform/com/guid.h"
#include "platform/com/hresult.h"
#include "platform/com/unknown.h"
#include "platform/win32/types.h"

// ---- Identifiers ------------------------------------------------------------------------

inline constexpr CLSID CLSID_BackgroundCopyManager = {
    0x50B60EA5, 0xC2C6, 0x4C27, {0x88, 0xED, 0x01, 0xD4, 0xAB, 0x83, 0x86, 0xC8}};

inline constexpr IID IID_IBackgroundCopyManager = {
    0x5CE34C0D, 0x0DC9, 0x4C1F, {0x89, 0x7C, 0xDA, 0xA1, 0xB7, 0x8C, 0xEE, 0x7C}};
inline constexpr IID IID_IEnumBackgroundCopyJobs = {
    0xB9F7CB99, 0xD0B7, 0x47EB, {0xB9, 0x84, 0x9A, 0xA0, 0x8B, 0x21, 0x16, 0xF2}};
inline constexpr IID IID_IEnumBackgroundCopyFiles = {
    0xEAFDF98D, 0x61F3, 0x49EC, {0xA6, 0x12, 0x91, 0xAD, 0xD2, 0x53, 0xA3, 0x0D}};
inline constexpr IID IID_IBackgroundCopyJob = {
    0x37668D37, 0x507E, 0x4160, {0x93, 0x16, 0x26, 0x30, 0x6D, 0x15, 0x0B, 0x12}};
// A job object may lack the later extensions, so each is asked for with QueryInterface by its own
// identifier and the caller must be ready for E_NOINTERFACE.
inline constexpr IID IID_IBackgroundCopyJob2 = {
    0x2A694AD0, 0x5000, 0x48F5, {0x9C, 0x07, 0x6A, 0x7A, 0x67, 0x2A, 0x87, 0x22}};
inline constexpr IID IID_IBackgroundCopyJob3 = {
    0x05A813B4, 0xA967, 0x4CB9, {0x8F, 0xC6, 0xE8, 0x5A, 0xE6, 0x22, 0x07, 0xDA}};
inline constexpr IID IID_IBackgroundCopyJob4 = {
    0x659CDEAE, 0x489E, 0x11D9, {0xA9, 0xCD, 0x00, 0x0D, 0x56, 0x96, 0x52, 0x51}};
inline constexpr IID IID_IBackgroundCopyJob5 = {
    0xE847030C, 0xBBBA, 0x4657, {0xAF, 0x6D, 0x48, 0x4A, 0xA4, 0x2B, 0xF1, 0xFE}};
// Queried separately from the numbered job interfaces: this one and the token options derive
// straight from IUnknown, so holding an IBackgroundCopyJob5 gives no access to their methods.
inline constexpr IID IID_IBackgroundCopyJobHttpOptions = {
    0xCCDE4ED9, 0x1D16, 0x4CA8, {0xA0, 0x0A, 0x56, 0xB1, 0x03, 0xC4, 0x58, 0xA2}};
inline constexpr IID IID_IBitsTokenOptions = {
    0x52D7DA9E, 0x56A3, 0x4370, {0xB0, 0x67, 0x02, 0xCC, 0x59, 0xB5, 0xA4, 0x15}};
inline constexpr IID IID_IBackgroundCopyFile = {
    0x01B7BD23, 0xFB88, 0x4A77, {0x84, 0x90, 0x58, 0x91, 0xD3, 0xE4, 0x65, 0x3A}};
inline constexpr IID IID_IBackgroundCopyFile2 = {
    0x83E81B93, 0x0873, 0x474D, {0x8A, 0x8C, 0xF2, 0x01, 0x8B, 0x1A, 0x93, 0x9C}};
inline constexpr IID IID_IBackgroundCopyFile3 = {
    0x570C1A97, 0x78B2, 0x4EF0, {0x87, 0x75, 0x85, 0x77, 0x4C, 0x65, 0xA1, 0x45}};
inline constexpr IID IID_IBackgroundCopyFile4 = {
    0x06C01E57, 0x0658, 0x48C6, {0x91, 0xEB, 0x41, 0x75, 0x7F, 0x1A, 0x84, 0x23}};
inline constexpr IID IID_IBackgroundCopyFile5 = {
    0x85C1657F, 0xDAFC, 0x40E8, {0x88, 0x34, 0xDF, 0x18, 0xEA, 0x25, 0x71, 0x7E}};
inline constexpr IID IID_IBackgroundCopyFile6 = {
    0x2E753CCA, 0x80E3, 0x4366, {0x8C, 0x1E, 0x9A, 0xEE, 0xBA, 0x98, 0xB8, 0x72}};
inline constexpr IID IID_IBackgroundCopyError = {
    0x19C613A0, 0xFCB8, 0x4F28, {0x81, 0xAE, 0x89, 0x7C, 0x3D, 0x07, 0x8F, 0x81}};
inline constexpr IID IID_IBackgroundCopyCallback = {
    0x97EA99C7, 0x0186, 0x4AD4, {0x8D, 0xF9, 0xC5, 0xB4, 0xE0, 0xED, 0x6B, 0x22}};
inline constexpr IID IID_IBackgroundCopyCallback2 = {
    0xB577BF97, 0x36DB, 0x49D9, {0xA3, 0x35, 0x7F, 0x35, 0xBA, 0x8F, 0xD5, 0x9E}};

// ---- Enumerations -----------------------------------------------------------------------

enum BG_JOB_STATE : std::int32_t {
  BG_JOB_STATE_QUEUED = 0,
  BG_JOB_STATE_CONNECTING = 1,
  BG_JOB_STATE_TRANSFERRING = 2,
  // A newly created job starts here and transfers nothing until Resume is called.
  BG_JOB_STATE_SUSPENDED = 3,
  // The service has stopped trying; the client has to act, for instance by correcting the cause
  // and calling Resume, or by calling Cancel.
  BG_JOB_STATE_ERROR = 4,
  // Unlike BG_JOB_STATE_ERROR, the service retries by itself after the minimum retry delay, and
  // moves the job to the error state once the no-progress timeout runs out.
  BG_JOB_STATE_TRANSIENT_ERROR = 5,
  // Not a final state: the downloaded files get their local names only when the client calls
  // Complete, which moves the job to BG_JOB_STATE_ACKNOWLEDGED.
  BG_JOB_STATE_TRANSFERRED = 6,
  BG_JOB_STATE_ACKNOWLEDGED = 7,
  BG_JOB_STATE_CANCELLED = 8,
};

enum BG_JOB_TYPE : std::int32_t {
  BG_JOB_TYPE_DOWNLOAD = 0,
  BG_JOB_TYPE_UPLOAD = 1,
  // An upload for which the server application may send back a reply; the reply methods of
  // IBackgroundCopyJob2 apply to this type.
  BG_JOB_TYPE_UPLOAD_REPLY = 2,
};

// A smaller number is more urgent, so code that sorts or compares priorities must treat 0 as the
// highest and 3 as the lowest.
enum BG_JOB_PRIORITY : std::int32_t {
  // Competes with other programs for bandwidth, while the three levels below it use bandwidth that
  // is otherwise idle.
  BG_JOB_PRIORITY_FOREGROUND = 0,
  BG_JOB_PRIORITY_HIGH = 1,
  BG_JOB_PRIORITY_NORMAL = 2,
  BG_JOB_PRIORITY_LOW = 3,
};

enum BG_JOB_PROXY_USAGE : std::int32_t {
  BG_JOB_PROXY_USAGE_PRECONFIG = 0,
  BG_JOB_PROXY_USAGE_NO_PROXY = 1,
  // The one setting that goes with an explicit proxy list and bypass list; for the others both
  // texts are passed as null to SetProxySettings.
  BG_JOB_PROXY_USAGE_OVERRIDE = 2,
  BG_JOB_PROXY_USAGE_AUTODETECT = 3,
};

// Tells which part of the work failed, and so how to read the error code that
// IBackgroundCopyError::GetError returns beside it. With the local or remote file contexts,
// GetFile can name the file concerned.
enum BG_ERROR_CONTEXT : std::int32_t {
  BG_ERROR_CONTEXT_NONE = 0,
  BG_ERROR_CONTEXT_UNKNOWN = 1,
  BG_ERROR_CONTEXT_GENERAL_QUEUE_MANAGER = 2,
  BG_ERROR_CONTEXT_QUEUE_MANAGER_NOTIFICATION = 3,
  BG_ERROR_CONTEXT_LOCAL_FILE = 4,
  BG_ERROR_CONTEXT_REMOTE_FILE = 5,
  BG_ERROR_CONTEXT_GENERAL_TRANSPORT = 6,
  BG_ERROR_CONTEXT_REMOTE_APPLICATION = 7,
  BG_ERROR_CONTEXT_SERVER_CERTIFICATE_CALLBACK = 8,
};

// Zero is a real location, the current user's store, so a zero-filled variable cannot be told
// apart from an answer; the result of the call has to decide.
enum BG_CERT_STORE_LOCATION : std::int32_t {
  BG_CERT_STORE_LOCATION_CURRENT_USER = 0,
  BG_CERT_STORE_LOCATION_LOCAL_MACHINE = 1,
  BG_CERT_STORE_LOCATION_CURRENT_SERVICE = 2,
  BG_CERT_STORE_LOCATION_SERVICES = 3,
  BG_CERT_STORE_LOCATION_USERS = 4,
  BG_CERT_STORE_LOCATION_CURRENT_USER_GROUP_POLICY = 5,
  BG_CERT_STORE_LOCATION_LOCAL_MACHINE_GROUP_POLICY = 6,
  BG_CERT_STORE_LOCATION_LOCAL_MACHINE_ENTERPRISE = 7,
};

// Numbering starts at 1, so a zero-initialised BG_AUTH_CREDENTIALS names neither a valid target
// nor a valid scheme until both are set.
enum BG_AUTH_TARGET : std::int32_t {
  BG_AUTH_TARGET_SERVER = 1,
  BG_AUTH_TARGET_PROXY = 2,
};

enum BG_AUTH_SCHEME : std::int32_t {
  BG_AUTH_SCHEME_BASIC = 1,
  BG_AUTH_SCHEME_DIGEST = 2,
  BG_AUTH_SCHEME_NTLM = 3,
  BG_AUTH_SCHEME_NEGOTIATE = 4,
  BG_AUTH_SCHEME_PASSPORT = 5,
};

// The identifier decides which member of BITS_JOB_PROPERTY_VALUE is meaningful, as the union
// carries no tag of its own. The numbers have gaps (6 and 8 are absent), so they cannot serve as
// indexes into a dense table.
enum BITS_JOB_PROPERTY_ID : std::int32_t {
  // Uses the Dword member, as a set of flags.
  BITS_JOB_PROPERTY_ID_COST_FLAGS = 1,
  // Uses the ClsID member: the class the service can activate to deliver notifications.
  BITS_JOB_PROPERTY_NOTIFICATION_CLSID = 2,
  BITS_JOB_PROPERTY_DYNAMIC_CONTENT = 3,
  BITS_JOB_PROPERTY_HIGH_PERFORMANCE = 4,
  // Uses the Uint64 member, a byte count.
  BITS_JOB_PROPERTY_MAX_DOWNLOAD_SIZE = 5,
  // Uses the Target member: it selects whether stored credentials may be used for the server or
  // for the proxy.
  BITS_JOB_PROPERTY_USE_STORED_CREDENTIALS = 7,
  // Uses the Dword member, in milliseconds, whereas the retry and timeout methods of the job
  // interfaces count in seconds.
  BITS_JOB_PROPERTY_MINIMUM_NOTIFICATION_INTERVAL_MS = 9,
  BITS_JOB_PROPERTY_ON_DEMAND_MODE = 10,
};

enum BITS_FILE_PROPERTY_ID : std::int32_t {
  BITS_FILE_PROPERTY_ID_HTTP_RESPONSE_HEADERS = 1,
};

// ---- Flags and constants ----------------------------------------------------------------

inline constexpr ULONG BG_NOTIFY_JOB_TRANSFERRED = 0x0001;
// The notification flags are single bits to be combined: 0x0001 | 0x0002 = 0x0003 asks for both
// the transferred and the error notification.
inline constexpr ULONG BG_NOTIFY_JOB_ERROR = 0x0002;
inline constexpr ULONG BG_NOTIFY_DISABLE = 0x0004;
inline constexpr ULONG BG_NOTIFY_JOB_MODIFICATION = 0x0008;
// Delivered through FileTransferred, so the client's object must also answer for
// IBackgroundCopyCallback2.
inline constexpr ULONG BG_NOTIFY_FILE_TRANSFERRED = 0x0010;
inline constexpr ULONG BG_NOTIFY_FILE_RANGES_TRANSFERRED = 0x0020;

// All 64 bits set, 18446744073709551615. Test for it before adding totals or computing a
// percentage: adding 1 to it wraps to 0.
inline constexpr UINT64 BG_SIZE_UNKNOWN = ~UINT64{0};
// Has the same value as BG_SIZE_UNKNOWN; the field tells them apart. In BG_FILE_RANGE::Length it
// means the rest of the file from InitialOffset.
inline constexpr UINT64 BG_LENGTH_TO_EOF = ~UINT64{0};

// For EnumJobs. Without it the enumeration covers the caller's own jobs; with it the caller needs
// administrator rights.
inline constexpr DWORD BG_JOB_ENUM_ALL_USERS = 0x0001;

inline constexpr DWORD BG_TOKEN_LOCAL_FILE = 0x0001;
inline constexpr DWORD BG_TOKEN_NETWORK = 0x0002;

// The certificate bits and the redirect policy below share one ULONG, the one passed to
// SetSecurityFlags, so changing one part means reading the flags first and keeping the other bits.
inline constexpr ULONG BG_SSL_ENABLE_CRL_CHECK = 0x0001;
inline constexpr ULONG BG_SSL_IGNORE_CERT_CN_INVALID = 0x0002;
inline constexpr ULONG BG_SSL_IGNORE_CERT_DATE_INVALID = 0x0004;
inline constexpr ULONG BG_SSL_IGNORE_UNKNOWN_CA = 0x0008;
inline constexpr ULONG BG_SSL_IGNORE_CERT_WRONG_USAGE = 0x0010;
// Zero, so it cannot be found with a bit test; apply BG_HTTP_REDIRECT_POLICY_MASK and compare the
// outcome with 0.
inline constexpr ULONG BG_HTTP_REDIRECT_POLICY_ALLOW_SILENT = 0x0000;
inline constexpr ULONG BG_HTTP_REDIRECT_POLICY_ALLOW_REPORT = 0x0100;
inline constexpr ULONG BG_HTTP_REDIRECT_POLICY_DISALLOW = 0x0200;
// Covers bits 8 to 10, where the policy is a value and not a set of flags. For example, flags of
// 0x0A04 & 0x0700 give 0x0200, which is BG_HTTP_REDIRECT_POLICY_DISALLOW.
inline constexpr ULONG BG_HTTP_REDIRECT_POLICY_MASK = 0x0700;
// Lies outside the mask, so it is tested by itself and can accompany a policy value: in 0x0A04 it
// is the 0x0800 part.
inline constexpr ULONG BG_HTTP_REDIRECT_POLICY_ALLOW_HTTPS_TO_HTTP = 0x0800;

// A flag for IBackgroundCopyJob3::SetFileACLFlags, which governs what security information is
// carried over with a copied file.
inline constexpr DWORD BG_COPY_FILE_OWNER = 1;

// ---- Result codes -----------------------------------------------------------------------

inline constexpr HRESULT BG_S_ERROR_CONTEXT_NONE = MakeHresult(0x00200006u);
// The BG_S_ codes have the top bit clear, so SUCCEEDED accepts them just like S_OK; a caller that
// cares about the difference must compare with the code itself. This one comes from Complete when
// only part of the job's files had been transferred.
inline constexpr HRESULT BG_S_PARTIAL_COMPLETE = MakeHresult(0x00200017u);
inline constexpr HRESULT BG_S_UNABLE_TO_DELETE_FILES = MakeHresult(0x0020001Au);
inline constexpr HRESULT BG_S_OVERRIDDEN_BY_POLICY = MakeHresult(0x00200055u);

// The BG_E_ codes from here on are 0x80200000 plus a number; the set top bit is what makes FAILED
// true for them.
inline constexpr HRESULT BG_E_NOT_FOUND = MakeHresult(0x80200001u);
inline constexpr HRESULT BG_E_INVALID_STATE = MakeHresult(0x80200002u);
inline constexpr HRESULT BG_E_EMPTY = MakeHresult(0x80200003u);
// What IBackgroundCopyError::GetFile returns when the error does not concern a particular file.
inline constexpr HRESULT BG_E_FILE_NOT_AVAILABLE = MakeHresult(0x80200004u);
inline constexpr HRESULT BG_E_PROTOCOL_NOT_AVAILABLE = MakeHresult(0x80200005u);
inline constexpr HRESULT BG_E_ERROR_CONTEXT_GENERAL_QUEUE_MANAGER = MakeHresult(0x80200008u);
inline constexpr HRESULT BG_E_ERROR_CONTEXT_QUEUE_MANAGER_NOTIFICATION =
    MakeHresult(0x8020000Cu);
inline constexpr HRESULT BG_E_DESTINATION_LOCKED = MakeHresult(0x8020000Du);
inline constexpr HRESULT BG_E_VOLUME_CHANGED = MakeHresult(0x8020000Eu);
// What IBackgroundCopyJob::GetError returns when the job is not in an error or transient error
// state, so it is an ordinary answer and not a fault of the call.
inline constexpr HRESULT BG_E_ERROR_INFORMATION_UNAVAILABLE = MakeHresult(0x8020000Fu);
inline constexpr HRESULT BG_E_NETWORK_DISCONNECTED = MakeHresult(0x80200010u);
inline constexpr HRESULT BG_E_MISSING_FILE_SIZE = MakeHresult(0x80200011u);
inline constexpr HRESULT BG_E_INSUFFICIENT_HTTP_SUPPORT = MakeHresult(0x80200012u);
inline constexpr HRESULT BG_E_INSUFFICIENT_RANGE_SUPPORT = MakeHresult(0x80200013u);
inline constexpr HRESULT BG_E_REMOTE_NOT_SUPPORTED = MakeHresult(0x80200014u);
inline constexpr HRESULT BG_E_NEW_OWNER_DIFF_MAPPING = MakeHresult(0x80200015u);
inline constexpr HRESULT BG_E_NEW_OWNER_NO_FILE_ACCESS = MakeHresult(0x80200016u);
inline constexpr HRESULT BG_E_PROXY_LIST_TOO_LARGE = MakeHresult(0x80200018u);
inline constexpr HRESULT BG_E_PROXY_BYPASS_LIST_TOO_LARGE = MakeHresult(0x80200019u);
inline constexpr HRESULT BG_E_INVALID_SERVER_RESPONSE = MakeHresult(0x8020001Bu);
inline constexpr HRESULT BG_E_TOO_MANY_FILES = MakeHresult(0x8020001Cu);
inline constexpr HRESULT BG_E_LOCAL_FILE_CHANGED = MakeHresult(0x8020001Du);
inline constexpr HRESULT BG_E_TOO_LARGE = MakeHresult(0x80200020u);
inline constexpr HRESULT BG_E_STRING_TOO_LONG = MakeHresult(0x80200021u);
inline constexpr HRESULT BG_E_CLIENT_SERVER_PROTOCOL_MISMATCH = MakeHresult(0x80200022u);
inline constexpr HRESULT BG_E_SERVER_EXECUTE_ENABLED = MakeHresult(0x80200023u);
inline constexpr HRESULT BG_E_NO_PROGRESS = MakeHresult(0x80200024u);
inline constexpr HRESULT BG_E_USERNAME_TOO_LARGE = MakeHresult(0x80200025u);
inline constexpr HRESULT BG_E_PASSWORD_TOO_LARGE = MakeHresult(0x80200026u);
inline constexpr HRESULT BG_E_INVALID_AUTH_TARGET = MakeHresult(0x80200027u);
inline constexpr HRESULT BG_E_INVALID_AUTH_SCHEME = MakeHresult(0x80200028u);
inline constexpr HRESULT BG_E_INVALID_RANGE = MakeHresult(0x8020002Bu);
inline constexpr HRESULT BG_E_OVERLAPPING_RANGES = MakeHresult(0x8020002Cu);
inline constexpr HRESULT BG_E_BLOCKED_BY_POLICY = MakeHresult(0x8020003Eu);
inline constexpr HRESULT BG_E_INVALID_PROXY_INFO = MakeHresult(0x8020003Fu);
inline constexpr HRESULT BG_E_INVALID_CREDENTIALS = MakeHresult(0x80200040u);
inline constexpr HRESULT BG_E_RECORD_DELETED = MakeHresult(0x80200042u);
inline constexpr HRESULT BG_E_COMMIT_IN_PROGRESS = MakeHresult(0x80200043u);
inline constexpr HRESULT BG_E_DISCOVERY_IN_PROGRESS = MakeHresult(0x80200044u);
inline constexpr HRESULT BG_E_UPNP_ERROR = MakeHresult(0x80200045u);
inline constexpr HRESULT BG_E_TEST_OPTION_BLOCKED_DOWNLOAD = MakeHresult(0x80200046u);
inline constexpr HRESULT BG_E_PEERCACHING_DISABLED = MakeHresult(0x80200047u);
inline constexpr HRESULT BG_E_BUSYCACHERECORD = MakeHresult(0x80200048u);
inline constexpr HRESULT BG_E_TOO_MANY_JOBS_PER_USER = MakeHresult(0x80200049u);
inline constexpr HRESULT BG_E_TOO_MANY_JOBS_PER_MACHINE = MakeHresult(0x80200050u);
inline constexpr HRESULT BG_E_TOO_MANY_FILES_IN_JOB = MakeHresult(0x80200051u);
inline constexpr HRESULT BG_E_TOO_MANY_RANGES_IN_FILE = MakeHresult(0x80200052u);
inline constexpr HRESULT BG_E_VALIDATION_FAILED = MakeHresult(0x80200053u);
inline constexpr HRESULT BG_E_MAXDOWNLOAD_TIMEOUT = MakeHresult(0x80200054u);
inline constexpr HRESULT BG_E_TOKEN_REQUIRED = MakeHresult(0x80200056u);
inline constexpr HRESULT BG_E_READ_ONLY_PROPERTY = MakeHresult(0x80200058u);
inline constexpr HRESULT BG_E_BLOCKED_BY_COST_TRANSFER_POLICY = MakeHresult(0x80200059u);
inline constexpr HRESULT BG_E_READ_ONLY_PROPERTY_AFTER_ADDFILE = MakeHresult(0x80200061u);
inline constexpr HRESULT BG_E_READ_ONLY_PROPERTY_AFTER_RESUME = MakeHresult(0x80200062u);
inline constexpr HRESULT BG_E_STANDBY_MODE = MakeHresult(0x80200065u);
inline constexpr HRESULT BG_E_BLOCKED_BY_BATTERY_POLICY = MakeHresult(0x80200067u);
inline constexpr HRESULT BG_E_BLOCKED_BY_BATTERY_SAVER = MakeHresult(0x80200068u);
inline constexpr HRESULT BG_E_BLOCKED_BY_BACKGROUND_ACCESS_POLICY = MakeHresult(0x8020006Eu);
inline constexpr HRESULT BG_E_BLOCKED_BY_GAME_MODE = MakeHresult(0x8020006Fu);
inline constexpr HRESULT BG_E_SERVER_CERT_VALIDATION_INTERFACE_REQUIRED =
    MakeHresult(0x80200074u);
inline constexpr HRESULT BG_E_READ_ONLY_WHEN_JOB_ACTIVE = MakeHresult(0x80200075u);

// BG_E_HTTP_ERROR_nnn is 0x80190000 | nnn for HTTP status nnn.
constexpr HRESULT BgHttpError(std::uint32_t status) {
  // The mask keeps the status inside the low 16 bits, so an oversized value cannot disturb the
  // facility or the failure bit. For status 404 (0x194) the result is 0x80190194.
  return MakeHresult(0x80190000u | (status & 0xFFFFu));
}
inline constexpr HRESULT BG_E_HTTP_ERROR_400 = BgHttpError(400);
inline constexpr HRESULT BG_E_HTTP_ERROR_401 = BgHttpError(401);
inline constexpr HRESULT BG_E_HTTP_ERROR_403 = BgHttpError(403);
inline constexpr HRESULT BG_E_HTTP_ERROR_404 = BgHttpError(404);
inline constexpr HRESULT BG_E_HTTP_ERROR_407 = BgHttpError(407);
inline constexpr HRESULT BG_E_HTTP_ERROR_408 = BgHttpError(408);
inline constexpr HRESULT BG_E_HTTP_ERROR_410 = BgHttpError(410);
inline constexpr HRESULT BG_E_HTTP_ERROR_412 = BgHttpError(412);
inline constexpr HRESULT BG_E_HTTP_ERROR_416 = BgHttpError(416);
inline constexpr HRESULT BG_E_HTTP_ERROR_429 = BgHttpError(429);
inline constexpr HRESULT BG_E_HTTP_ERROR_500 = BgHttpError(500);
inline constexpr HRESULT BG_E_HTTP_ERROR_501 = BgHttpError(501);
inline constexpr HRESULT BG_E_HTTP_ERROR_502 = BgHttpError(502);
inline constexpr HRESULT BG_E_HTTP_ERROR_503 = BgHttpError(503);
inline constexpr HRESULT BG_E_HTTP_ERROR_504 = BgHttpError(504);
inline constexpr HRESULT BG_E_HTTP_ERROR_505 = BgHttpError(505);

// Network-layer failures, numbered as the platform's HTTP stack numbers them; the service
// reports them wrapped, as HRESULT_FROM_WIN32(code).
inline constexpr std::uint32_t ERROR_WINHTTP_TIMEOUT = 12002;
// A plain Win32 number that must be wrapped before comparing it with a job's error code: 12007 is
// 0x2EE7, and HRESULT_FROM_WIN32 turns it into 0x80072EE7.
inline constexpr std::uint32_t ERROR_WINHTTP_NAME_NOT_RESOLVED = 12007;
inline constexpr std::uint32_t ERROR_WINHTTP_CANNOT_CONNECT = 12029;
inline constexpr std::uint32_t ERROR_WINHTTP_CONNECTION_ERROR = 12030;
inline constexpr std::uint32_t ERROR_WINHTTP_SECURE_CERT_DATE_INVALID = 12037;
inline constexpr std::uint32_t ERROR_WINHTTP_SECURE_CERT_CN_INVALID = 12038;
inline constexpr std::uint32_t ERROR_WINHTTP_SECURE_INVALID_CA = 12045;
inline constexpr std::uint32_t ERROR_WINHTTP_SECURE_CERT_REV_FAILED = 12057;
inline constexpr std::uint32_t ERROR_WINHTTP_INVALID_SERVER_RESPONSE = 12152;
inline constexpr std::uint32_t ERROR_WINHTTP_REDIRECT_FAILED = 12156;
inline constexpr std::uint32_t ERROR_WINHTTP_SECURE_CHANNEL_ERROR = 12157;
inline constexpr std::uint32_t ERROR_WINHTTP_SECURE_CERT_REVOKED = 12170;
inline constexpr std::uint32_t ERROR_WINHTTP_SECURE_FAILURE = 12175;

// ---- Structures -------------------------------------------------------------------------

struct BG_FILE_INFO {
  LPWSTR RemoteName;
  LPWSTR LocalName;
};

// Byte and file counts are independent measures. BytesTotal is BG_SIZE_UNKNOWN while the size of
// some file is not known, so a display must then fall back on the file counts or the bytes
// transferred.
struct BG_JOB_PROGRESS {
  UINT64 BytesTotal;
  UINT64 BytesTransferred;
  ULONG FilesTotal;
  ULONG FilesTransferred;
};

// FILETIME counts 100-nanosecond steps since 1 January 1601 in UTC, so a local-time display needs
// a conversion.
struct BG_JOB_TIMES {
  FILETIME CreationTime;
  FILETIME ModificationTime;
  FILETIME TransferCompletionTime;
};

struct BG_FILE_PROGRESS {
  // BG_SIZE_UNKNOWN until the size has been learned; check for that before dividing by it.
  UINT64 BytesTotal;
  UINT64 BytesTransferred;
  BOOL Completed;
};

// A span of bytes counted from 0: an offset of 100 with a length of 50 covers bytes 100 to 149,
// and a range starting at 150 would follow it without overlap.
struct BG_FILE_RANGE {
  UINT64 InitialOffset;
  UINT64 Length;
};

// Describes the reply of an upload-reply job, separately from the upload's own BG_JOB_PROGRESS.
struct BG_JOB_REPLY_PROGRESS {
  UINT64 BytesTotal;
  UINT64 BytesTransferred;
};

struct BG_BASIC_CREDENTIALS {
  LPWSTR UserName;
  LPWSTR Password;
};

// Has one member, so user name and password are passed in the same form whichever BG_AUTH_SCHEME
// is chosen.
union BG_AUTH_CREDENTIALS_UNION {
  BG_BASIC_CREDENTIALS Basic;
};

struct BG_AUTH_CREDENTIALS {
  BG_AUTH_TARGET Target;
  BG_AUTH_SCHEME Scheme;
  BG_AUTH_CREDENTIALS_UNION Credentials;
};

// Untagged and as large as its GUID member, 16 bytes. Only the member that belongs to the property
// identifier may be read; with BITS_JOB_PROPERTY_MAX_DOWNLOAD_SIZE, for example, that is Uint64,
// and reading Dword would take just part of the number.
union BITS_JOB_PROPERTY_VALUE {
  DWORD Dword;
  GUID ClsID;
  BOOL Enable;
  UINT64 Uint64;
  BG_AUTH_TARGET Target;
};

union BITS_FILE_PROPERTY_VALUE {
  // When filled by GetProperty this is a task-allocator text, which the union does not free; the
  // receiver has to.
  LPWSTR String;
};

// ---- Interfaces -------------------------------------------------------------------------

class IBackgroundCopyFile : public IUnknown {
 public:
  virtual HRESULT GetRemoteName(LPWSTR* pVal) = 0;
  virtual HRESULT GetLocalName(LPWSTR* pVal) = 0;
  virtual HRESULT GetProgress(BG_FILE_PROGRESS* pVal) = 0;

 protected:
  // Protected and non-virtual, here and in the other interfaces below, so that deleting through an
  // interface pointer does not compile; a holder gives up its reference with Release. It also adds
  // no slot to the method table.
  ~IBackgroundCopyFile() = default;
};

// Each derived interface appends its methods after those of its base, so order is part of the
// binary contract. IUnknown takes slots 0 to 2 and IBackgroundCopyFile 3 to 5, which puts
// GetFileRanges in slot 6; inserting or reordering a method would make calls land on the wrong
// one.
class IBackgroundCopyFile2 : public IBackgroundCopyFile {
 public:
  // The array comes as one block holding RangeCount entries, so a single CoTaskMemFree releases
  // it.
  virtual HRESULT GetFileRanges(DWORD* RangeCount, BG_FILE_RANGE** Ranges) = 0;
  virtual HRESULT SetRemoteName(LPCWSTR Val) = 0;

 protected:
  ~IBackgroundCopyFile2() = default;
};

class IBackgroundCopyFile3 : public IBackgroundCopyFile2 {
 public:
  // Names the file the data is held in before Complete gives it its local name, which lets a
  // client examine the content first.
  virtual HRESULT GetTemporaryName(LPWSTR* pFilename) = 0;
  virtual HRESULT SetValidationState(BOOL state) = 0;
  virtual HRESULT GetValidationState(BOOL* pState) = 0;
  virtual HRESULT IsDownloadedFromPeer(BOOL* pVal) = 0;

 protected:
  ~IBackgroundCopyFile3() = default;
};

class IBackgroundCopyFile4 : public IBackgroundCopyFile3 {
 public:
  virtual HRESULT GetPeerDownloadStats(PUINT64 pFromOrigin, PUINT64 pFromPeers) = 0;

 protected:
  ~IBackgroundCopyFile4() = default;
};

class IBackgroundCopyFile5 : public IBackgroundCopyFile4 {
 public:
  // The value is passed by value, so the union member matching PropertyId must be filled in before
  // the call.
  virtual HRESULT SetProperty(BITS_FILE_PROPERTY_ID PropertyId,
                              BITS_FILE_PROPERTY_VALUE PropertyValue) = 0;
  virtual HRESULT GetProperty(BITS_FILE_PROPERTY_ID PropertyId,
                              BITS_FILE_PROPERTY_VALUE* PropertyValue) = 0;

 protected:
  ~IBackgroundCopyFile5() = default;
};

class IBackgroundCopyFile6 : public IBackgroundCopyFile5 {
 public:
  virtual HRESULT UpdateDownloadPosition(UINT64 offset) = 0;
  // Goes with a job in on-demand mode: rangeCount is the number of entries in the caller's array,
  // which stays the caller's.
  virtual HRESULT RequestFileRanges(DWORD rangeCount, const BG_FILE_RANGE* ranges) = 0;
  virtual HRESULT GetFilledFileRanges(DWORD* rangeCount, BG_FILE_RANGE** ranges) = 0;

 protected:
  ~IBackgroundCopyFile6() = default;
};

class IEnumBackgroundCopyFiles : public IUnknown {
 public:
  // Hands out up to celt pointers, each with its own reference to release. Running short is a
  // success: asking for 5 with 3 left gives a count of 3 and S_FALSE, so loops must look at the
  // count or test for S_OK, not use SUCCEEDED. A null pceltFetched is allowed only when celt is 1.
  virtual HRESULT Next(ULONG celt, IBackgroundCopyFile** rgelt, ULONG* pceltFetched) = 0;
  virtual HRESULT Skip(ULONG celt) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumBackgroundCopyFiles** ppenum) = 0;
  // Counts the whole enumeration, not what remains after earlier Next calls. The enumerator is a
  // snapshot, so files added to the job later are not included.
  virtual HRESULT GetCount(ULONG* puCount) = 0;

 protected:
  ~IEnumBackgroundCopyFiles() = default;
};

class IBackgroundCopyError : public IUnknown {
 public:
  // Fills both outputs from one call: the code says what went wrong, the context where.
  virtual HRESULT GetError(BG_ERROR_CONTEXT* pContext, HRESULT* pCode) = 0;
  virtual HRESULT GetFile(IBackgroundCopyFile** pVal) = 0;
  // The text depends on LanguageId and may be unavailable for a given language, so the numeric
  // code remains the reliable thing to act on.
  virtual HRESULT GetErrorDescription(DWORD LanguageId, LPWSTR* pErrorDescription) = 0;
  virtual HRESULT GetErrorContextDescription(DWORD LanguageId, LPWSTR* pContextDescription) = 0;
  virtual HRESULT GetProtocol(LPWSTR* pProtocol) = 0;

 protected:
  ~IBackgroundCopyError() = default;
};

class IBackgroundCopyJob : public IUnknown {
 public:
  // cFileCount must equal the number of entries in pFileSet, since nothing else marks the array's
  // end.
  virtual HRESULT AddFileSet(ULONG cFileCount, BG_FILE_INFO* pFileSet) = 0;
  virtual HRESULT AddFile(LPCWSTR RemoteUrl, LPCWSTR LocalName) = 0;
  virtual HRESULT EnumFiles(IEnumBackgroundCopyFiles** ppEnum) = 0;
  virtual HRESULT Suspend() = 0;
  // Needed to start a new job as well as to restart a suspended or failed one; adding files alone
  // starts no transfer.
  virtual HRESULT Resume() = 0;
  // Ends the job and discards its temporary files; files not yet made available by Complete are
  // lost.
  virtual HRESULT Cancel() = 0;
  // Makes the transferred files available under their local names and ends the job. Called before
  // all files have arrived it keeps those that did and returns BG_S_PARTIAL_COMPLETE, which is a
  // success code.
  virtual HRESULT Complete() = 0;
  virtual HRESULT GetId(GUID* pVal) = 0;
  virtual HRESULT GetType(BG_JOB_TYPE* pVal) = 0;
  virtual HRESULT GetProgress(BG_JOB_PROGRESS* pVal) = 0;
  virtual HRESULT GetTimes(BG_JOB_TIMES* pVal) = 0;
  virtual HRESULT GetState(BG_JOB_STATE* pVal) = 0;
  virtual HRESULT GetError(IBackgroundCopyError** ppError) = 0;
  // Gives the owner's security identifier in text form, not an account name.
  virtual HRESULT GetOwner(LPWSTR* pVal) = 0;
  virtual HRESULT SetDisplayName(LPCWSTR Val) = 0;
  virtual HRESULT GetDisplayName(LPWSTR* pVal) = 0;
  virtual HRESULT SetDescription(LPCWSTR Val) = 0;
  virtual HRESULT GetDescription(LPWSTR* pVal) = 0;
  virtual HRESULT SetPriority(BG_JOB_PRIORITY Val) = 0;
  virtual HRESULT GetPriority(BG_JOB_PRIORITY* pVal) = 0;
  virtual HRESULT SetNotifyFlags(ULONG Val) = 0;
  virtual HRESULT GetNotifyFlags(ULONG* pVal) = 0;
  // The pointer is tied to the client's process: after a restart the client has to set it again on
  // its existing jobs to go on receiving callbacks.
  virtual HRESULT SetNotifyInterface(IUnknown* Val) = 0;
  virtual HRESULT GetNotifyInterface(IUnknown** pVal) = 0;
  // In seconds, the least time the service waits after a transient error before it tries again.
  virtual HRESULT SetMinimumRetryDelay(ULONG Seconds) = 0;
  virtual HRESULT GetMinimumRetryDelay(ULONG* Seconds) = 0;
  // In seconds, how long a job may stay in transient error without progress before it becomes
  // BG_JOB_STATE_ERROR. A value below the retry delay leaves no room for a retry.
  virtual HRESULT SetNoProgressTimeout(ULONG Seconds) = 0;
  virtual HRESULT GetNoProgressTimeout(ULONG* Seconds) = 0;
  virtual HRESULT GetErrorCount(ULONG* Errors) = 0;
  virtual HRESULT SetProxySettings(BG_JOB_PROXY_USAGE ProxyUsage, LPCWSTR ProxyList,
                                   LPCWSTR ProxyBypassList) = 0;
  // Hands out up to two texts, each freed by itself; either can be null when no such list is set.
  virtual HRESULT GetProxySettings(BG_JOB_PROXY_USAGE* pProxyUsage, LPWSTR* pProxyList,
                                   LPWSTR* pProxyBypassList) = 0;
  virtual HRESULT TakeOwnership() = 0;

 protected:
  ~IBackgroundCopyJob() = default;
};

class IBackgroundCopyJob2 : public IBackgroundCopyJob {
 public:
  // The program is started by the service when the job finishes or fails, so it can act even when
  // the client that made the job is not running.
  virtual HRESULT SetNotifyCmdLine(LPCWSTR Program, LPCWSTR Parameters) = 0;
  virtual HRESULT GetNotifyCmdLine(LPWSTR* pProgram, LPWSTR* pParameters) = 0;
  virtual HRESULT GetReplyProgress(BG_JOB_REPLY_PROGRESS* pProgress) = 0;
  // The reply is raw bytes without a terminator; pLength is the only guide to its end.
  virtual HRESULT GetReplyData(BYTE** ppBuffer, UINT64* pLength) = 0;
  virtual HRESULT SetReplyFileName(LPCWSTR ReplyFileName) = 0;
  virtual HRESULT GetReplyFileName(LPWSTR* pReplyFileName) = 0;
  virtual HRESULT SetCredentials(BG_AUTH_CREDENTIALS* credentials) = 0;
  // Credentials are kept per pair of target and scheme, so removing them needs the same pair that
  // SetCredentials was given.
  virtual HRESULT RemoveCredentials(BG_AUTH_TARGET Target, BG_AUTH_SCHEME Scheme) = 0;

 protected:
  ~IBackgroundCopyJob2() = default;
};

class IBackgroundCopyJob3 : public IBackgroundCopyJob2 {
 public:
  virtual HRESULT ReplaceRemotePrefix(LPCWSTR OldPrefix, LPCWSTR NewPrefix) = 0;
  // Transfers only the listed parts of the remote file, which requires a server that supports byte
  // ranges.
  virtual HRESULT AddFileWithRanges(LPCWSTR RemoteUrl, LPCWSTR LocalName, DWORD RangeCount,
                                    BG_FILE_RANGE* Ranges) = 0;
  virtual HRESULT SetFileACLFlags(DWORD Flags) = 0;
  virtual HRESULT GetFileACLFlags(DWORD* Flags) = 0;

 protected:
  ~IBackgroundCopyJob3() = default;
};

class IBackgroundCopyJob4 : public IBackgroundCopyJob3 {
 public:
  virtual HRESULT SetPeerCachingFlags(DWORD Flags) = 0;
  virtual HRESULT GetPeerCachingFlags(DWORD* pFlags) = 0;
  virtual HRESULT GetOwnerIntegrityLevel(ULONG* pLevel) = 0;
  virtual HRESULT GetOwnerElevationState(BOOL* pElevated) = 0;
  // Measured in seconds of actual transfer, unlike the no-progress timeout, which runs while the
  // job is stuck.
  virtual HRESULT SetMaximumDownloadTime(ULONG Timeout) = 0;
  virtual HRESULT GetMaximumDownloadTime(ULONG* pTimeout) = 0;

 protected:
  ~IBackgroundCopyJob4() = default;
};

class IBackgroundCopyJob5 : public IBackgroundCopyJob4 {
 public:
  virtual HRESULT SetProperty(BITS_JOB_PROPERTY_ID PropertyId,
                              BITS_JOB_PROPERTY_VALUE PropertyValue) = 0;
  virtual HRESULT GetProperty(BITS_JOB_PROPERTY_ID PropertyId,
                              BITS_JOB_PROPERTY_VALUE* PropertyValue) = 0;

 protected:
  ~IBackgroundCopyJob5() = default;
};

class IBackgroundCopyJobHttpOptions : public IUnknown {
 public:
  // Takes no length for the hash: the buffer must hold the full 20 bytes of a SHA-1 thumbprint.
  virtual HRESULT SetClientCertificateByID(BG_CERT_STORE_LOCATION StoreLocation,
                                           LPCWSTR StoreName, BYTE* pCertHashBlob) = 0;
  virtual HRESULT SetClientCertificateByName(BG_CERT_STORE_LOCATION StoreLocation,
                                             LPCWSTR StoreName, LPCWSTR SubjectName) = 0;
  virtual HRESULT RemoveClientCertificate() = 0;
  // Returns S_FALSE when the job has no certificate, so SUCCEEDED alone does not show that the
  // outputs were filled. On S_OK three blocks are handed out, each to be freed separately.
  virtual HRESULT GetClientCertificate(BG_CERT_STORE_LOCATION* pStoreLocation,
                                       LPWSTR* pStoreName, BYTE** ppCertHashBlob,
                                       LPWSTR* pSubjectName) = 0;
  virtual HRESULT SetCustomHeaders(LPCWSTR RequestHeaders) = 0;
  virtual HRESULT GetCustomHeaders(LPWSTR* pRequestHeaders) = 0;
  virtual HRESULT SetSecurityFlags(ULONG Flags) = 0;
  virtual HRESULT GetSecurityFlags(ULONG* pFlags) = 0;

 protected:
  ~IBackgroundCopyJobHttpOptions() = default;
};

class IBitsTokenOptions : public IUnknown {
 public:
  virtual HRESULT SetHelperTokenFlags(DWORD UsageFlags) = 0;
  virtual HRESULT GetHelperTokenFlags(DWORD* pFlags) = 0;
  // Has no token parameter: the service takes the token from the identity under which the caller
  // makes the COM call, so impersonation must be in place beforehand.
  virtual HRESULT SetHelperToken() = 0;
  virtual HRESULT ClearHelperToken() = 0;
  virtual HRESULT GetHelperTokenSid(LPWSTR* pSid) = 0;

 protected:
  ~IBitsTokenOptions() = default;
};

class IEnumBackgroundCopyJobs : public IUnknown {
 public:
  // Same contract as the file enumerator: a short count comes with S_FALSE. A listed job may have
  // been completed or cancelled since the snapshot was taken, so calls on it can fail.
  virtual HRESULT Next(ULONG celt, IBackgroundCopyJob** rgelt, ULONG* pceltFetched) = 0;
  virtual HRESULT Skip(ULONG celt) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumBackgroundCopyJobs** ppenum) = 0;
  virtual HRESULT GetCount(ULONG* puCount) = 0;

 protected:
  ~IEnumBackgroundCopyJobs() = default;
};

class IBackgroundCopyManager : public IUnknown {
 public:
  // Returns the new job suspended and without files. The identifier in pJobId is what a later
  // process passes to GetJob to find it again; display names need not be unique.
  virtual HRESULT CreateJob(LPCWSTR DisplayName, BG_JOB_TYPE Type, GUID* pJobId,
                            IBackgroundCopyJob** ppJob) = 0;
  virtual HRESULT GetJob(REFGUID jobID, IBackgroundCopyJob** ppJob) = 0;
  virtual HRESULT EnumJobs(DWORD dwFlags, IEnumBackgroundCopyJobs** ppEnum) = 0;
  // Works from an HRESULT alone, with no job or IBackgroundCopyError at hand.
  virtual HRESULT GetErrorDescription(HRESULT hResult, DWORD LanguageId,
                                      LPWSTR* pErrorDescription) = 0;

 protected:
  ~IBackgroundCopyManager() = default;
};

// Implemented by the client; the service calls it. The service holds its own references to
// the job, error and file it passes in; the callee neither keeps nor releases them.
class IBackgroundCopyCallback : public IUnknown {
 public:
  // The usual place to call Complete. Return S_OK once the event is handled; a failure result
  // makes the service deliver the notification again later.
  virtual HRESULT JobTransferred(IBackgroundCopyJob* pJob) = 0;
  virtual HRESULT JobError(IBackgroundCopyJob* pJob, IBackgroundCopyError* pError) = 0;
  virtual HRESULT JobModification(IBackgroundCopyJob* pJob, DWORD dwReserved) = 0;

 protected:
  ~IBackgroundCopyCallback() = default;
};

// Asked for by the service through QueryInterface, so an object that derives from this must list
// both callback interfaces in its interface map.
class IBackgroundCopyCallback2 : public IBackgroundCopyCallback {
 public:
  // Concerns one file and comes before the whole job has finished, so JobTransferred still has to
  // be handled.
  virtual HRESULT FileTransferred(IBackgroundCopyJob* pJob, IBackgroundCopyFile* pFile) = 0;

 protected:
  ~IBackgroundCopyCallback2() = default;
};
