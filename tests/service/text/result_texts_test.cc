#include "service/text/result_texts.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

struct NamedCode {
  const char* name;
  HRESULT code;
};

#define NAMED(code) \
  NamedCode { #code, code }
#define NAMED_WIN32(code) \
  NamedCode { #code, HRESULT_FROM_WIN32(code) }

// Every code the service can return; each needs a sentence of its own.
const NamedCode kNamedCodes[] = {
    NAMED(S_OK),
    NAMED(S_FALSE),
    NAMED(E_NOTIMPL),
    NAMED(E_NOINTERFACE),
    NAMED(E_POINTER),
    NAMED(E_ABORT),
    NAMED(E_FAIL),
    NAMED(E_UNEXPECTED),
    NAMED(E_ACCESSDENIED),
    NAMED(E_HANDLE),
    NAMED(E_OUTOFMEMORY),
    NAMED(E_INVALIDARG),
    NAMED(REGDB_E_CLASSNOTREG),
    NAMED(CLASS_E_NOAGGREGATION),
    NAMED(CO_E_NOTINITIALIZED),
    NAMED(RPC_E_CHANGED_MODE),
    NAMED(RPC_E_DISCONNECTED),
    NAMED_WIN32(ERROR_FILE_NOT_FOUND),
    NAMED_WIN32(ERROR_PATH_NOT_FOUND),
    NAMED_WIN32(ERROR_ACCESS_DENIED),
    NAMED_WIN32(ERROR_RESOURCE_LANG_NOT_FOUND),
    NamedCode{"ERROR_TOO_MANY_OPEN_FILES", HRESULT_FROM_WIN32(4)},
    NamedCode{"ERROR_WRITE_PROTECT", HRESULT_FROM_WIN32(19)},
    NamedCode{"ERROR_SHARING_VIOLATION", HRESULT_FROM_WIN32(32)},
    NamedCode{"ERROR_HANDLE_DISK_FULL", HRESULT_FROM_WIN32(39)},
    NamedCode{"ERROR_FILE_EXISTS", HRESULT_FROM_WIN32(80)},
    NamedCode{"ERROR_DISK_FULL", HRESULT_FROM_WIN32(112)},
    NamedCode{"ERROR_FILENAME_EXCED_RANGE", HRESULT_FROM_WIN32(206)},
    NamedCode{"ERROR_IO_DEVICE", HRESULT_FROM_WIN32(1117)},
    NamedCode{"redirect 301 refused", HRESULT_FROM_WIN32(301)},
    NAMED(BG_S_ERROR_CONTEXT_NONE),
    NAMED(BG_S_PARTIAL_COMPLETE),
    NAMED(BG_S_UNABLE_TO_DELETE_FILES),
    NAMED(BG_S_OVERRIDDEN_BY_POLICY),
    NAMED(BG_E_NOT_FOUND),
    NAMED(BG_E_INVALID_STATE),
    NAMED(BG_E_EMPTY),
    NAMED(BG_E_FILE_NOT_AVAILABLE),
    NAMED(BG_E_PROTOCOL_NOT_AVAILABLE),
    NAMED(BG_E_ERROR_CONTEXT_GENERAL_QUEUE_MANAGER),
    NAMED(BG_E_ERROR_CONTEXT_QUEUE_MANAGER_NOTIFICATION),
    NAMED(BG_E_DESTINATION_LOCKED),
    NAMED(BG_E_VOLUME_CHANGED),
    NAMED(BG_E_ERROR_INFORMATION_UNAVAILABLE),
    NAMED(BG_E_NETWORK_DISCONNECTED),
    NAMED(BG_E_MISSING_FILE_SIZE),
    NAMED(BG_E_INSUFFICIENT_HTTP_SUPPORT),
    NAMED(BG_E_INSUFFICIENT_RANGE_SUPPORT),
    NAMED(BG_E_REMOTE_NOT_SUPPORTED),
    NAMED(BG_E_NEW_OWNER_DIFF_MAPPING),
    NAMED(BG_E_NEW_OWNER_NO_FILE_ACCESS),
    NAMED(BG_E_PROXY_LIST_TOO_LARGE),
    NAMED(BG_E_PROXY_BYPASS_LIST_TOO_LARGE),
    NAMED(BG_E_INVALID_SERVER_RESPONSE),
    NAMED(BG_E_TOO_MANY_FILES),
    NAMED(BG_E_LOCAL_FILE_CHANGED),
    NAMED(BG_E_TOO_LARGE),
    NAMED(BG_E_STRING_TOO_LONG),
    NAMED(BG_E_CLIENT_SERVER_PROTOCOL_MISMATCH),
    NAMED(BG_E_SERVER_EXECUTE_ENABLED),
    NAMED(BG_E_NO_PROGRESS),
    NAMED(BG_E_USERNAME_TOO_LARGE),
    NAMED(BG_E_PASSWORD_TOO_LARGE),
    NAMED(BG_E_INVALID_AUTH_TARGET),
    NAMED(BG_E_INVALID_AUTH_SCHEME),
    NAMED(BG_E_INVALID_RANGE),
    NAMED(BG_E_OVERLAPPING_RANGES),
    NAMED(BG_E_BLOCKED_BY_POLICY),
    NAMED(BG_E_INVALID_PROXY_INFO),
    NAMED(BG_E_INVALID_CREDENTIALS),
    NAMED(BG_E_RECORD_DELETED),
    NAMED(BG_E_COMMIT_IN_PROGRESS),
    NAMED(BG_E_DISCOVERY_IN_PROGRESS),
    NAMED(BG_E_UPNP_ERROR),
    NAMED(BG_E_TEST_OPTION_BLOCKED_DOWNLOAD),
    NAMED(BG_E_PEERCACHING_DISABLED),
    NAMED(BG_E_BUSYCACHERECORD),
    NAMED(BG_E_TOO_MANY_JOBS_PER_USER),
    NAMED(BG_E_TOO_MANY_JOBS_PER_MACHINE),
    NAMED(BG_E_TOO_MANY_FILES_IN_JOB),
    NAMED(BG_E_TOO_MANY_RANGES_IN_FILE),
    NAMED(BG_E_VALIDATION_FAILED),
    NAMED(BG_E_MAXDOWNLOAD_TIMEOUT),
    NAMED(BG_E_TOKEN_REQUIRED),
    NAMED(BG_E_READ_ONLY_PROPERTY),
    NAMED(BG_E_BLOCKED_BY_COST_TRANSFER_POLICY),
    NAMED(BG_E_READ_ONLY_PROPERTY_AFTER_ADDFILE),
    NAMED(BG_E_READ_ONLY_PROPERTY_AFTER_RESUME),
    NAMED(BG_E_STANDBY_MODE),
    NAMED(BG_E_BLOCKED_BY_BATTERY_POLICY),
    NAMED(BG_E_BLOCKED_BY_BATTERY_SAVER),
    NAMED(BG_E_BLOCKED_BY_BACKGROUND_ACCESS_POLICY),
    NAMED(BG_E_BLOCKED_BY_GAME_MODE),
    NAMED(BG_E_SERVER_CERT_VALIDATION_INTERFACE_REQUIRED),
    NAMED(BG_E_READ_ONLY_WHEN_JOB_ACTIVE),
    NAMED(BG_E_HTTP_ERROR_400),
    NAMED(BG_E_HTTP_ERROR_401),
    NAMED(BG_E_HTTP_ERROR_403),
    NAMED(BG_E_HTTP_ERROR_404),
    NAMED(BG_E_HTTP_ERROR_407),
    NAMED(BG_E_HTTP_ERROR_408),
    NAMED(BG_E_HTTP_ERROR_410),
    NAMED(BG_E_HTTP_ERROR_412),
    NAMED(BG_E_HTTP_ERROR_416),
    NAMED(BG_E_HTTP_ERROR_429),
    NAMED(BG_E_HTTP_ERROR_500),
    NAMED(BG_E_HTTP_ERROR_501),
    NAMED(BG_E_HTTP_ERROR_502),
    NAMED(BG_E_HTTP_ERROR_503),
    NAMED(BG_E_HTTP_ERROR_504),
    NAMED(BG_E_HTTP_ERROR_505),
    NAMED_WIN32(ERROR_WINHTTP_TIMEOUT),
    NAMED_WIN32(ERROR_WINHTTP_NAME_NOT_RESOLVED),
    NAMED_WIN32(ERROR_WINHTTP_CANNOT_CONNECT),
    NAMED_WIN32(ERROR_WINHTTP_CONNECTION_ERROR),
    NAMED_WIN32(ERROR_WINHTTP_SECURE_CERT_DATE_INVALID),
    NAMED_WIN32(ERROR_WINHTTP_SECURE_CERT_CN_INVALID),
    NAMED_WIN32(ERROR_WINHTTP_SECURE_INVALID_CA),
    NAMED_WIN32(ERROR_WINHTTP_SECURE_CERT_REV_FAILED),
    NAMED_WIN32(ERROR_WINHTTP_INVALID_SERVER_RESPONSE),
    NAMED_WIN32(ERROR_WINHTTP_REDIRECT_FAILED),
    NAMED_WIN32(ERROR_WINHTTP_SECURE_CHANNEL_ERROR),
    NAMED_WIN32(ERROR_WINHTTP_SECURE_CERT_REVOKED),
    NAMED_WIN32(ERROR_WINHTTP_SECURE_FAILURE),
};

#undef NAMED
#undef NAMED_WIN32

TEST(ResultText, EveryCodeTheServiceReturnsHasItsOwnSentence) {
  for (const NamedCode& named : kNamedCodes) {
    SCOPED_TRACE(named.name);
    std::u16string text = ResultText(named.code);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.find(u"Unknown"), std::u16string::npos);
    EXPECT_EQ(text.find(u"system error"), std::u16string::npos);
    EXPECT_EQ(text.find(u"unexpected status"), std::u16string::npos);
    EXPECT_EQ(text.back(), u'.');
  }
}

TEST(ResultText, HttpTextsNameTheirStatus) {
  for (std::uint32_t status : {400u, 401u, 403u, 404u, 407u, 408u, 410u, 412u, 416u, 429u, 500u,
                               501u, 502u, 503u, 504u, 505u}) {
    SCOPED_TRACE(status);
    std::string digits = std::to_string(status);
    std::u16string expected = u"(HTTP " + std::u16string(digits.begin(), digits.end()) + u").";
    std::u16string text = ResultText(BgHttpError(status));
    ASSERT_GE(text.size(), expected.size());
    EXPECT_EQ(text.substr(text.size() - expected.size()), expected);
  }
}

TEST(ResultText, UnknownCodeIsNamedInEightUpperCaseHexDigits) {
  EXPECT_EQ(ResultText(MakeHresult(0x80DEAD01u)), u"Unknown error 0x80DEAD01.");
  EXPECT_EQ(ResultText(MakeHresult(0x0000ABCDu)), u"Unknown error 0x0000ABCD.");
  EXPECT_EQ(ResultText(MakeHresult(0xFFFFFFFFu)), u"Unknown error 0xFFFFFFFF.");
}

TEST(ResultText, OtherHttpStatusIsNamedByNumber) {
  EXPECT_EQ(ResultText(BgHttpError(418)),
            u"The server answered with an unexpected status (HTTP 418).");
  EXPECT_EQ(ResultText(BgHttpError(206)),
            u"The server answered with an unexpected status (HTTP 206).");
}

TEST(ResultText, OtherSystemErrorIsNamedByNumber) {
  EXPECT_EQ(ResultText(HRESULT_FROM_WIN32(1234)), u"The operation failed with system error 1234.");
}

TEST(ErrorContextText, EveryContextHasItsOwnSentence) {
  std::set<std::u16string> seen;
  for (int value = BG_ERROR_CONTEXT_NONE; value <= BG_ERROR_CONTEXT_SERVER_CERTIFICATE_CALLBACK;
       ++value) {
    SCOPED_TRACE(value);
    std::u16string text = ErrorContextText(static_cast<BG_ERROR_CONTEXT>(value));
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.find(u"Unknown"), std::u16string::npos);
    EXPECT_EQ(text.back(), u'.');
    EXPECT_TRUE(seen.insert(text).second);
  }
  EXPECT_EQ(ErrorContextText(BG_ERROR_CONTEXT_REMOTE_FILE),
            u"The error occurred while reading the remote file.");
}

TEST(ErrorContextText, UnknownContextIsNamedByNumber) {
  EXPECT_EQ(ErrorContextText(static_cast<BG_ERROR_CONTEXT>(42)), u"Unknown error context 42.");
  EXPECT_EQ(ErrorContextText(static_cast<BG_ERROR_CONTEXT>(-1)), u"Unknown error context -1.");
}

}  // namespace
