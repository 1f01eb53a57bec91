#include "service/text/result_texts.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <set>
#include <string>

#include "service/text/system_errors.h"
#include "tests/service/text/named_result_codes.h"

namespace {

// For the failure messages; the texts are ASCII.
std::string Narrow(const std::u16string& text) {
  std::string narrow;
  for (char16_t unit : text) narrow += unit < 0x80 ? static_cast<char>(unit) : '?';
  return narrow;
}

// A sentence in our own words: neither empty nor one of the texts that stand in for a code
// without words, a whole sentence, and no code name or number in place of a description.
void ExpectOwnSentence(const std::u16string& text) {
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.find(u"Unknown"), std::u16string::npos) << Narrow(text);
  EXPECT_EQ(text.find(u"system error"), std::u16string::npos) << Narrow(text);
  EXPECT_EQ(text.find(u"unexpected status"), std::u16string::npos) << Narrow(text);
  EXPECT_EQ(text.find(u"0x"), std::u16string::npos) << Narrow(text);
  EXPECT_EQ(text.find(u"_"), std::u16string::npos) << Narrow(text);
  EXPECT_TRUE(text.front() >= u'A' && text.front() <= u'Z') << Narrow(text);
  EXPECT_EQ(text.back(), u'.') << Narrow(text);
  EXPECT_EQ(text.find(u"  "), std::u16string::npos) << Narrow(text);
}

TEST(ResultText, EveryCodeTheTreeNamesHasItsOwnSentence) {
  std::map<std::u16string, std::string> code_of_text;
  std::set<HRESULT> codes;
  for (const NamedResultCode& named : NamedResultCodes()) {
    SCOPED_TRACE(std::string(named.name) + " in " + named.where);
    const std::u16string text = ResultText(named.code);
    ExpectOwnSentence(text);
    if (!codes.insert(named.code).second) continue;  // another name of a code already seen
    const auto [first, fresh] = code_of_text.emplace(text, named.name);
    EXPECT_TRUE(fresh) << "the same text as " << first->second;
  }
}

// The gathering sees what the service spells: its own codes, those of the platform, and the
// codes it writes as numbers.
TEST(ResultText, TheGatheredCodesAreTheOnesTheSourcesName) {
  std::set<std::string> names;
  for (const NamedResultCode& named : NamedResultCodes()) names.insert(named.name);
  for (const char* name : {"S_OK", "E_INVALIDARG", "BG_E_INVALID_STATE", "BG_S_PARTIAL_COMPLETE",
                           "BG_E_HTTP_ERROR_404", "HRESULT_FROM_WIN32(ERROR_WINHTTP_TIMEOUT)",
                           "HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)", "kStoreCorrupt"}) {
    EXPECT_TRUE(names.contains(name)) << name;
  }
}

// Codes the service makes from a system call's errno.
TEST(ResultText, EverySystemErrorTheServiceMeetsHasItsOwnSentence) {
  for (int error = 0; error <= EHWPOISON; ++error) {  // the highest errno Linux defines
    SCOPED_TRACE(error);
    ExpectOwnSentence(ResultText(HresultFromErrno(error)));
  }
}

// The statuses a job that refuses redirects reports, wrapped as system errors.
TEST(ResultText, RefusedRedirectsHaveTheirOwnSentences) {
  for (std::uint32_t status : {300u, 301u, 302u, 303u, 307u, 308u}) {
    SCOPED_TRACE(status);
    ExpectOwnSentence(ResultText(HRESULT_FROM_WIN32(status)));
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
