/*
 * Turns result codes and error contexts into plain English sentences in UTF-16, with an answer for
 * every value a caller may pass. Codes are looked up by binary search in a table fixed at compile
 * time, and a code the table lacks falls back to a sentence built from its facility and its low 16
 * bits, or at last from the raw number. Contexts index a second, smaller table directly.
 * Compile-time checks hold the tables to the shape the lookups rely on. No changing state is
 * shared, so calls need no lock and no order.
 */
#include "service/text/result_texts.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>
#include <string_view>

#include "service/store/store_errors.h"

namespace {

// The upper half of an error HRESULT that wraps an HTTP status: the failure bit and facility 0x19,
// with the lower half left zero for the status. Status 418 is 0x1A2, so its code is 0x801901A2.
constexpr std::uint32_t kHttpFacility = 0x80190000u;
// The same upper half for a wrapped Win32 error, facility 7. Error 53 is 0x35 and becomes
// 0x80070035; E_ACCESSDENIED and E_INVALIDARG have this form too, as errors 5 and 87.
constexpr std::uint32_t kWin32Facility = 0x80070000u;
// Keeps the failure bit along with the facility, so a success code of the same facility does not
// match: 0x00190194 masked gives 0x00190000, which is not kHttpFacility, and gets the text for
// unknown codes.
constexpr std::uint32_t kFacilityMask = 0xFFFF0000u;

// One row of the result table. The code is held unsigned because the order of the rows and the
// search both compare it: as a signed HRESULT, each failure is negative and would sort before
// S_OK.
struct CodeText {
  std::uint32_t code;
  // A view of a string literal, which lives as long as the program, so the rows own nothing; a
  // text built at run time must not be put here.
  std::u16string_view text;
};

// Does the cast to unsigned in one place for every row. Without it the braces would refuse the
// HRESULT, as going from signed to unsigned narrows. It is constexpr so that the table is a
// constant which the static_assert below can read.
constexpr CodeText Text(HRESULT code, std::u16string_view text) {
  return {static_cast<std::uint32_t>(code), text};
}

// Sorted by the code's unsigned value, so success codes come first.
constexpr std::array kResultTexts = {
    Text(S_OK, u"The request succeeded."),
    Text(S_FALSE, u"The request succeeded, with a partial or negative result."),
    Text(BG_S_ERROR_CONTEXT_NONE, u"The job has no error, so there is no error context."),
    Text(BG_S_PARTIAL_COMPLETE,
         u"Only some of the job's files were saved; the unfinished ones were deleted."),
    Text(BG_S_UNABLE_TO_DELETE_FILES,
         u"The job ended, but some of its temporary files could not be removed."),
    Text(BG_S_OVERRIDDEN_BY_POLICY,
         u"The setting was stored, but a policy currently takes precedence over it."),

    Text(E_NOTIMPL, u"The service does not support this request."),
    Text(E_NOINTERFACE, u"The object does not offer the requested interface."),
    Text(E_POINTER, u"A required pointer argument was missing or not valid."),
    Text(E_ABORT, u"The operation was stopped before it finished."),
    Text(E_FAIL, u"The operation failed without a more specific reason."),
    Text(E_UNEXPECTED, u"An unexpected internal failure occurred."),
    Text(RPC_E_CHANGED_MODE,
         u"This thread's apartment model is already set and cannot be changed."),
    Text(RPC_E_DISCONNECTED, u"The connection to the object was lost."),
    Text(CLASS_E_NOAGGREGATION, u"This component cannot be created as part of another object."),
    Text(REGDB_E_CLASSNOTREG, u"The requested component is not registered."),
    Text(CO_E_NOTINITIALIZED, u"The component runtime has not been started on this thread."),

    Text(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), u"The file does not exist."),
    Text(HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND), u"A folder in the path does not exist."),
    Text(HRESULT_FROM_WIN32(ERROR_TOO_MANY_OPEN_FILES), u"The process has too many files open."),
    Text(E_ACCESSDENIED, u"You do not have permission to do this."),
    Text(E_HANDLE, u"A handle passed to the operation is not valid."),
    Text(HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY), u"The system is out of memory."),
    Text(kStoreMissingTables,
         u"The job store is a database without the service's tables; it was left as it is."),
    Text(E_OUTOFMEMORY, u"There was not enough memory to finish the operation."),
    Text(HRESULT_FROM_WIN32(ERROR_WRITE_PROTECT), u"The destination is on a read-only volume."),
    Text(kStoreUnfinishedChange,
         u"The job store holds a change that a process left unfinished when it stopped; the "
         u"next process that may write the store undoes it."),
    Text(HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION), u"The file is in use by another process."),
    Text(HRESULT_FROM_WIN32(ERROR_HANDLE_DISK_FULL),
         u"The disk ran out of space while the file was being written."),
    Text(HRESULT_FROM_WIN32(ERROR_FILE_EXISTS), u"A file with this name already exists."),
    // The code AddFile gives for every refused URL or local name, so the text says what the
    // service accepts rather than only that something was wrong.
    Text(E_INVALIDARG,
         u"An argument was refused: a URL must be a well-formed http, https or file URL, and a "
         u"local file name must name a file, not a folder, in a folder that exists."),
    Text(HRESULT_FROM_WIN32(ERROR_DISK_FULL),
         u"The disk does not have enough free space for the file."),
    Text(HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS), u"An item with this name already exists."),
    Text(HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE), u"The file name or path is too long."),
    // A job that does not allow redirects reports the redirect status wrapped this way.
    Text(HRESULT_FROM_WIN32(300),
         u"The server redirected the request (HTTP 300), but the job does not allow redirects."),
    Text(HRESULT_FROM_WIN32(301),
         u"The server redirected the request (HTTP 301), but the job does not allow redirects."),
    Text(HRESULT_FROM_WIN32(302),
         u"The server redirected the request (HTTP 302), but the job does not allow redirects."),
    Text(HRESULT_FROM_WIN32(303),
         u"The server redirected the request (HTTP 303), but the job does not allow redirects."),
    Text(HRESULT_FROM_WIN32(307),
         u"The server redirected the request (HTTP 307), but the job does not allow redirects."),
    Text(HRESULT_FROM_WIN32(308),
         u"The server redirected the request (HTTP 308), but the job does not allow redirects."),
    Text(HRESULT_FROM_WIN32(ERROR_NO_UNICODE_TRANSLATION),
         u"The text holds bytes or characters that have no form in the other encoding, so it "
         u"cannot be converted without being changed."),
    Text(HRESULT_FROM_WIN32(ERROR_IO_DEVICE),
         u"The disk or device reported an input/output error."),
    Text(kStoreNewerVersion,
         u"The job store was written by a newer version of the service, which this one cannot "
         u"read; it was left as it is."),
    Text(kStoreCorrupt, u"The job store is damaged; it was left as it is."),
    Text(HRESULT_FROM_WIN32(ERROR_RESOURCE_LANG_NOT_FOUND),
         u"No text is available in the requested language."),

    Text(HRESULT_FROM_WIN32(ERROR_WINHTTP_TIMEOUT), u"The server did not answer in time."),
    Text(HRESULT_FROM_WIN32(ERROR_WINHTTP_NAME_NOT_RESOLVED),
         u"The server's host name could not be found."),
    Text(HRESULT_FROM_WIN32(ERROR_WINHTTP_CANNOT_CONNECT),
         u"The connection to the server was refused or could not be made."),
    Text(HRESULT_FROM_WIN32(ERROR_WINHTTP_CONNECTION_ERROR),
         u"The connection to the server broke off before the transfer finished."),
    Text(HRESULT_FROM_WIN32(ERROR_WINHTTP_SECURE_CERT_DATE_INVALID),
         u"The server's certificate has expired or is not yet valid."),
    Text(HRESULT_FROM_WIN32(ERROR_WINHTTP_SECURE_CERT_CN_INVALID),
         u"The server's certificate was issued for a different host name."),
    Text(HRESULT_FROM_WIN32(ERROR_WINHTTP_SECURE_INVALID_CA),
         u"The server's certificate was issued by an authority that is not trusted."),
    Text(HRESULT_FROM_WIN32(ERROR_WINHTTP_SECURE_CERT_REV_FAILED),
         u"The revocation status of the server's certificate could not be checked."),
    Text(HRESULT_FROM_WIN32(ERROR_WINHTTP_INVALID_SERVER_RESPONSE),
         u"The server sent a malformed reply."),
    Text(HRESULT_FROM_WIN32(ERROR_WINHTTP_REDIRECT_FAILED),
         u"A redirect from the server could not be followed: there were too many, or it "
         u"changed to a scheme that is not allowed."),
    Text(HRESULT_FROM_WIN32(ERROR_WINHTTP_SECURE_CHANNEL_ERROR),
         u"The encrypted connection to the server could not be set up."),
    Text(HRESULT_FROM_WIN32(ERROR_WINHTTP_SECURE_CERT_REVOKED),
         u"The server's certificate has been revoked."),
    Text(HRESULT_FROM_WIN32(ERROR_WINHTTP_SECURE_FAILURE),
         u"The server's certificate could not be verified."),

    Text(BG_E_HTTP_ERROR_400, u"The server rejected the request as malformed (HTTP 400)."),
    Text(BG_E_HTTP_ERROR_401, u"The server requires credentials for this file (HTTP 401)."),
    Text(BgHttpError(402), u"The server requires payment for this file (HTTP 402)."),
    Text(BG_E_HTTP_ERROR_403, u"The server refused access to the file (HTTP 403)."),
    Text(BG_E_HTTP_ERROR_404,
         u"The server reported that the requested file was not found (HTTP 404)."),
    Text(BgHttpError(405),
         u"The server does not allow this kind of request for the file (HTTP 405)."),
    Text(BgHttpError(406), u"The server cannot send the file in an acceptable form (HTTP 406)."),
    Text(BG_E_HTTP_ERROR_407, u"The proxy requires credentials (HTTP 407)."),
    Text(BG_E_HTTP_ERROR_408, u"The server gave up waiting for the request (HTTP 408)."),
    Text(BgHttpError(409),
         u"The request conflicts with the current state of the file on the server (HTTP 409)."),
    Text(BG_E_HTTP_ERROR_410,
         u"The server reported that the file has been removed for good (HTTP 410)."),
    Text(BgHttpError(411), u"The server requires the request to state its length (HTTP 411)."),
    Text(BG_E_HTTP_ERROR_412,
         u"The file on the server no longer matches the condition in the request (HTTP 412)."),
    Text(BgHttpError(413), u"The request is larger than the server accepts (HTTP 413)."),
    Text(BgHttpError(414),
         u"The address of the file is longer than the server accepts (HTTP 414)."),
    Text(BgHttpError(415), u"The server does not accept the format of the request (HTTP 415)."),
    Text(BG_E_HTTP_ERROR_416, u"The server cannot send the requested part of the file (HTTP 416)."),
    Text(BgHttpError(417),
         u"The server cannot meet the expectation stated in the request (HTTP 417)."),
    Text(BgHttpError(421),
         u"The request reached a server that does not answer for this address (HTTP 421)."),
    Text(BgHttpError(426), u"The server requires a different protocol (HTTP 426)."),
    Text(BgHttpError(428), u"The server requires a conditional request (HTTP 428)."),
    Text(BG_E_HTTP_ERROR_429,
         u"The server received too many requests and asks to try again later (HTTP 429)."),
    Text(BgHttpError(431), u"The request headers are larger than the server accepts (HTTP 431)."),
    Text(BgHttpError(451), u"The file is not available for legal reasons (HTTP 451)."),
    Text(BG_E_HTTP_ERROR_500, u"The server ran into an internal error (HTTP 500)."),
    Text(BG_E_HTTP_ERROR_501, u"The server does not support this request (HTTP 501)."),
    Text(BG_E_HTTP_ERROR_502,
         u"A gateway or proxy got a bad reply from the server behind it (HTTP 502)."),
    Text(BG_E_HTTP_ERROR_503, u"The server is busy or down for maintenance (HTTP 503)."),
    Text(BG_E_HTTP_ERROR_504,
         u"A gateway or proxy got no reply in time from the server behind it (HTTP 504)."),
    Text(BG_E_HTTP_ERROR_505,
         u"The server does not support the HTTP version of the request (HTTP 505)."),
    Text(BgHttpError(507), u"The server does not have enough storage for the request (HTTP 507)."),
    Text(BgHttpError(511),
         u"The network requires you to sign in before it allows access (HTTP 511)."),

    Text(BG_E_NOT_FOUND, u"No job with this identifier is in the queue."),
    Text(BG_E_INVALID_STATE, u"The job's current state does not allow this request."),
    Text(BG_E_EMPTY, u"The job has no files to transfer."),
    Text(BG_E_FILE_NOT_AVAILABLE, u"The error does not concern a particular file of the job."),
    Text(BG_E_PROTOCOL_NOT_AVAILABLE, u"The error is not tied to a transfer protocol."),
    Text(BG_E_ERROR_CONTEXT_GENERAL_QUEUE_MANAGER,
         u"An error occurred in the transfer service's job queue."),
    Text(BG_E_ERROR_CONTEXT_QUEUE_MANAGER_NOTIFICATION,
         u"The transfer service could not notify the application about a job."),
    Text(BG_E_DESTINATION_LOCKED, u"The volume that holds the destination is locked."),
    Text(BG_E_VOLUME_CHANGED,
         u"The volume that holds the destination was replaced by a different one."),
    Text(BG_E_ERROR_INFORMATION_UNAVAILABLE,
         u"The job is not in an error state, so no error details are available."),
    Text(BG_E_NETWORK_DISCONNECTED, u"The computer is not connected to a network."),
    Text(BG_E_MISSING_FILE_SIZE, u"The server did not tell the size of the file."),
    Text(BG_E_INSUFFICIENT_HTTP_SUPPORT,
         u"The server does not speak HTTP/1.1, which the transfer needs."),
    Text(BG_E_INSUFFICIENT_RANGE_SUPPORT,
         u"The server or a proxy does not honour requests for part of a file."),
    Text(BG_E_REMOTE_NOT_SUPPORTED, u"The transfer service cannot be used remotely."),
    Text(BG_E_NEW_OWNER_DIFF_MAPPING,
         u"The job's new owner sees a different mapping of the drive that holds its files."),
    Text(BG_E_NEW_OWNER_NO_FILE_ACCESS, u"The job's new owner cannot reach its temporary files."),
    Text(BG_E_PROXY_LIST_TOO_LARGE, u"The proxy list is longer than allowed."),
    Text(BG_E_PROXY_BYPASS_LIST_TOO_LARGE,
         u"The list of hosts that bypass the proxy is longer than allowed."),
    Text(BG_E_INVALID_SERVER_RESPONSE, u"The server sent a reply the transfer cannot use."),
    Text(BG_E_TOO_MANY_FILES, u"An upload job can hold only one file."),
    Text(BG_E_LOCAL_FILE_CHANGED, u"The local file changed while it was being uploaded."),
    Text(BG_E_TOO_LARGE, u"The file is larger than the server accepts for an upload."),
    Text(BG_E_STRING_TOO_LONG, u"A text given to the service is longer than allowed."),
    Text(BG_E_CLIENT_SERVER_PROTOCOL_MISMATCH,
         u"The client and the server could not agree on an upload protocol."),
    Text(BG_E_SERVER_EXECUTE_ENABLED,
         u"The upload target on the server allows scripts to run, so the upload was refused."),
    Text(BG_E_NO_PROGRESS, u"The transfer made no progress for too long."),
    Text(BG_E_USERNAME_TOO_LARGE, u"The user name is longer than 300 characters."),
    Text(BG_E_PASSWORD_TOO_LARGE, u"The password is longer than 65,535 characters."),
    Text(BG_E_INVALID_AUTH_TARGET,
         u"The credentials are meant for a target the service does not know."),
    Text(BG_E_INVALID_AUTH_SCHEME,
         u"The credentials use an authentication scheme the service does not know."),
    Text(BG_E_INVALID_RANGE, u"A requested range is malformed or lies outside the file."),
    Text(BG_E_OVERLAPPING_RANGES, u"Some of the requested ranges repeat or overlap."),
    Text(BG_E_BLOCKED_BY_POLICY, u"A bandwidth policy does not allow transfers at this time."),
    Text(BG_E_INVALID_PROXY_INFO, u"The proxy settings were rejected."),
    Text(BG_E_INVALID_CREDENTIALS, u"The credentials are not in a valid form."),
    Text(BG_E_RECORD_DELETED, u"The record in the peer cache no longer exists."),
    Text(BG_E_COMMIT_IN_PROGRESS, u"Another change is still being committed; try again later."),
    Text(BG_E_DISCOVERY_IN_PROGRESS, u"A search for peers is still running; try again later."),
    Text(BG_E_UPNP_ERROR, u"The network gateway device reported an error."),
    Text(BG_E_TEST_OPTION_BLOCKED_DOWNLOAD, u"A test setting blocked the download."),
    Text(BG_E_PEERCACHING_DISABLED, u"Peer caching is turned off."),
    Text(BG_E_BUSYCACHERECORD, u"The record in the peer cache is in use."),
    Text(BG_E_TOO_MANY_JOBS_PER_USER, u"You have reached the maximum number of jobs in the queue."),
    Text(BG_E_TOO_MANY_JOBS_PER_MACHINE,
         u"The computer has reached the maximum number of jobs in the queue."),
    Text(BG_E_TOO_MANY_FILES_IN_JOB, u"The job has reached the maximum number of files."),
    Text(BG_E_TOO_MANY_RANGES_IN_FILE, u"The file has reached the maximum number of ranges."),
    Text(BG_E_VALIDATION_FAILED, u"The downloaded content failed validation."),
    Text(BG_E_MAXDOWNLOAD_TIMEOUT, u"The job ran past its maximum download time."),
    Text(BG_E_TOKEN_REQUIRED, u"The job needs a helper token to reach its files."),
    Text(BG_E_READ_ONLY_PROPERTY, u"This property cannot be changed."),
    Text(BG_E_BLOCKED_BY_COST_TRANSFER_POLICY,
         u"The current network costs more than the job's transfer policy allows."),
    Text(BG_E_READ_ONLY_PROPERTY_AFTER_ADDFILE,
         u"This property cannot be changed once files have been added to the job."),
    Text(BG_E_READ_ONLY_PROPERTY_AFTER_RESUME,
         u"This property cannot be changed once the job has been resumed."),
    Text(BG_E_STANDBY_MODE, u"Transfers are paused while the computer is in standby."),
    Text(BG_E_BLOCKED_BY_BATTERY_POLICY, u"A battery policy does not allow transfers now."),
    Text(BG_E_BLOCKED_BY_BATTERY_SAVER, u"Transfers are paused while battery saver is on."),
    Text(BG_E_BLOCKED_BY_BACKGROUND_ACCESS_POLICY,
         u"A policy does not allow this application to transfer in the background."),
    Text(BG_E_BLOCKED_BY_GAME_MODE, u"Transfers are paused while game mode is on."),
    Text(BG_E_SERVER_CERT_VALIDATION_INTERFACE_REQUIRED,
         u"The job needs a certificate validation callback before it can run."),
    Text(BG_E_READ_ONLY_WHEN_JOB_ACTIVE,
         u"This property cannot be changed while the job is active."),
};

// Looks for the first neighbours where the left code is greater than or equal to the right one;
// finding none means that the codes strictly ascend. The binary search in ResultText depends on
// that: with a row out of place it could miss codes that are present. Equality counts as an error,
// so one code under two names gets one row. kStoreBusy is the same value as the wrapped
// ERROR_SHARING_VIOLATION and kStoreFull the same as the wrapped ERROR_DISK_FULL, so both share
// those rows, and a second row for either would stop the build.
static_assert(std::ranges::adjacent_find(kResultTexts, std::greater_equal{}, &CodeText::code) ==
                  kResultTexts.end(),
              "result texts must be sorted by code, each code once");

// Indexed by the context's value.
constexpr std::array<std::u16string_view, 9> kContextTexts = {
    u"The error is not tied to a particular part of the transfer.",
    u"The part of the transfer in which the error occurred could not be determined.",
    u"The error occurred in the transfer service's job queue.",
    u"The error occurred while the transfer service was notifying the application.",
    u"The error occurred while accessing the local file.",
    u"The error occurred while reading the remote file.",
    u"The error occurred on the network connection to the server.",
    u"The error occurred in the server application that handles the upload.",
    u"The error occurred while the application was checking the server's certificate.",
};

// ErrorContextText uses the context's value as the index, so the table must reach from 0 to the
// last context, whose value is 8: nine texts. The check covers the size alone. A text's place
// decides which context it describes, so a new one goes at the index of its enum value and the
// declared size grows with it.
static_assert(kContextTexts.size() == BG_ERROR_CONTEXT_SERVER_CERTIFICATE_CALLBACK + 1,
              "one context text per error context");

// Fills a printf pattern that holds one number; every pattern here is ASCII.
template <typename Number>
std::u16string Format(const char* pattern, Number number) {
  // Zeroed, and roomy enough for the patterns used: the longest, for an HTTP status, comes to 59
  // characters with a five-digit number. A pattern passed as a pointer is not checked against
  // Number here, so each caller must pair them itself: unsigned with %u and %08X, int with %d.
  std::array<char, 96> buffer{};
  int length = std::snprintf(buffer.data(), buffer.size(), pattern, number);
  // snprintf reports a failure as a negative length. Cast to size_t as it is, -1 would become the
  // largest value, the min below would cut it to 95 and the text would be 95 characters of buffer;
  // as 0 it gives an empty text.
  if (length < 0) length = 0;
  // snprintf returns the length the whole text needs, even when it wrote less. A text of 120
  // characters would return 120 while the buffer holds 95 and the closing null, so the copy stops
  // at 95 and does not read past the buffer.
  std::size_t size = std::min(static_cast<std::size_t>(length), buffer.size() - 1);
  // Widens each char to one char16_t by value, with no decoding. That is right for ASCII, where
  // both encodings have the same numbers; a letter that takes two bytes in UTF-8 would come out as
  // two wrong characters.
  return std::u16string(buffer.data(), buffer.data() + size);
}

}  // namespace

// Goes from the most exact answer to the least: the table's own sentence, then one that names the
// HTTP status or system error, then the bare code. The table has to come first, as many of its
// rows lie in the two facilities too: 0x80190194 is HTTP 404 and would otherwise be called an
// unexpected status. The caller gets a string of its own, not a view into the table.
std::u16string ResultText(HRESULT code) {
  const auto bits = static_cast<std::uint32_t>(code);
  // Finds the first row whose code is not below `bits`, which need not be a match. The empty
  // braces stand for the default less-than, and the projection lets the search compare `bits` with
  // a row's code without building a row.
  const auto* found = std::ranges::lower_bound(kResultTexts, bits, {}, &CodeText::code);
  // The end is tested before the row is read: a code above the last row, such as 0xFFFFFFFF, gives
  // the end, where there is no row. A code between two rows gives the next one: 0x80070035 lands
  // on 0x80070050, the row for ERROR_FILE_EXISTS, differs from it and goes on to the facility
  // tests.
  if (found != kResultTexts.end() && found->code == bits) return std::u16string(found->text);
  // Reached by statuses without a row of their own. 0x801901A2 masked gives 0x80190000, and its
  // low half 0x1A2 prints as HTTP 418.
  if ((bits & kFacilityMask) == kHttpFacility) {
    return Format("The server answered with an unexpected status (HTTP %u).", bits & 0xFFFFu);
  }
  // A wrapped system error without a row: 0x80070035 yields "The operation failed with system
  // error 53." The number is the only trace of the cause that the text can give.
  if ((bits & kFacilityMask) == kWin32Facility) {
    return Format("The operation failed with system error %u.", bits & 0xFFFFu);
  }
  // Whatever is in neither facility is shown in the eight-digit hex form in which HRESULTs are
  // usually written, padded with zeros: 2 would read 0x00000002.
  return Format("Unknown error 0x%08X.", bits);
}

std::u16string ErrorContextText(BG_ERROR_CONTEXT context) {
  // As unsigned, a negative value becomes a very large one, so the single comparison below guards
  // both ends of the table: -1 turns into 4294967295, which is not below 9.
  const auto index = static_cast<std::uint32_t>(context);
  if (index < kContextTexts.size()) return std::u16string(kContextTexts[index]);
  // Cast back to int so that %d gets the type it expects and a negative value is shown with its
  // sign: -1 reads as "Unknown error context -1." and 9 as "Unknown error context 9."
  return Format("Unknown error context %d.", static_cast<int>(context));
}
