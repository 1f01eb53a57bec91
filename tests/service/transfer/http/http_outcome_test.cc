/*
 * Checks how the outcome of an HTTP download is turned into a TransferOutcome: an error code, a
 * context, a protocol, a detail text and a transient flag. Separate functions build that record
 * from a status code, a transport failure, an oversized reply, or trouble with the local file.
 * JudgeBodyEnd is different: it takes three byte counts and decides whether the file is whole,
 * broken off or needs another request. The tests call these functions directly with literal
 * inputs, so they share no state and can run in any order.
 */
#include "service/transfer/http/http_outcome.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>

namespace {

using ::testing::HasSubstr;

TEST(HttpStatusOutcome, ClassifiesByStatus) {
  // Client errors are permanent except 408 and 429, which sit with the 5xx group in the next loop.
  // Both loops sample statuses, including the range ends 400, 499, 500 and 599.
  for (long status : {400L, 401L, 403L, 404L, 410L, 451L, 499L}) {
    EXPECT_FALSE(HttpStatusOutcome(status, "host").transient) << status;
  }
  for (long status : {408L, 429L, 500L, 503L, 599L}) {
    EXPECT_TRUE(HttpStatusOutcome(status, "host").transient) << status;
  }
  const TransferOutcome outcome = HttpStatusOutcome(404, "files.example.org");
  EXPECT_EQ(outcome.code, BG_E_HTTP_ERROR_404);
  EXPECT_EQ(outcome.context, BG_ERROR_CONTEXT_REMOTE_FILE);
  EXPECT_EQ(outcome.protocol, "http");
  EXPECT_THAT(outcome.detail, HasSubstr("files.example.org"));
  EXPECT_THAT(outcome.detail, HasSubstr("404 (Not Found)"));
}

TEST(TransportOutcome, EveryFailureIsAFailureWithWordsAndClass) {
  struct Case {
    TransportFailure failure;
    bool transient;
  };
  // Rows are listed by hand, so a new TransportFailure value goes untested until it gets one.
  // Neighbours can differ: kSecureChannel is transient, while the certificate failures are not.
  for (const Case& test : {
           Case{TransportFailure::kInvalidUrl, false},
           Case{TransportFailure::kNameNotResolved, true},
           Case{TransportFailure::kProxyNameNotResolved, true},
           Case{TransportFailure::kCannotConnect, true},
           Case{TransportFailure::kProxyCannotConnect, true},
           Case{TransportFailure::kConnectionLost, true},
           Case{TransportFailure::kTimedOut, true},
           Case{TransportFailure::kSecureChannel, true},
           Case{TransportFailure::kCertificateUntrusted, false},
           Case{TransportFailure::kCertificateNameMismatch, false},
           Case{TransportFailure::kCertificateDate, false},
           Case{TransportFailure::kCertificateRevoked, false},
           Case{TransportFailure::kCertificateInvalid, false},
           Case{TransportFailure::kRedirectToInsecure, false},
           Case{TransportFailure::kRedirectToUnsupportedScheme, false},
           Case{TransportFailure::kRedirectInvalid, false},
           Case{TransportFailure::kTooManyRedirects, false},
           Case{TransportFailure::kMalformedResponse, true},
           Case{TransportFailure::kNotHttp, true},
           Case{TransportFailure::kHeaderLineTooLong, true},
           Case{TransportFailure::kWrongRange, false},
           Case{TransportFailure::kRestUnavailable, true},
           Case{TransportFailure::kOutOfMemory, true},
           Case{TransportFailure::kOther, true},
       }) {
    // The expectations below don't name the row, so the trace adds the enum's number to a failure
    // message.
    SCOPED_TRACE(static_cast<int>(test.failure));
    const TransferOutcome outcome = TransportOutcome(test.failure, "host.test", "library words");
    EXPECT_TRUE(FAILED(outcome.code));
    EXPECT_EQ(outcome.transient, test.transient);
    EXPECT_EQ(outcome.protocol, "http");
    EXPECT_NE(outcome.context, BG_ERROR_CONTEXT_NONE);
    EXPECT_FALSE(outcome.detail.empty());
  }
  // The caller's text must survive into the detail for kOther; the loop above only requires a
  // detail that isn't empty.
  EXPECT_THAT(TransportOutcome(TransportFailure::kOther, "h", "library words").detail,
              HasSubstr("library words"));
}

TEST(JudgeBodyEnd, OnlyAKnownTotalOrABodyWithoutLengthEndsTheFile) {
  constexpr UINT64 kUnknown = BG_SIZE_UNKNOWN;
  // Reaching body_end finishes the file only if total is known and equal to it. With 300 filled of
  // a body ending at 300 and a total of 1000, the part is complete but 700 bytes remain to be
  // requested; 400 filled of a body ending at 1000 stopped early.
  const struct {
    UINT64 filled, body_end, total;
    BodyEnd expected;
  } cases[] = {
      {1000, kUnknown, kUnknown, BodyEnd::kWholeFile},  // a 200 without a length
      {1000, 1000, 1000, BodyEnd::kWholeFile},          // a 200 with one, or the last part
      {0, 0, 0, BodyEnd::kWholeFile},                   // an empty file
      {400, 1000, 1000, BodyEnd::kBrokenOff},
      {100, 100, kUnknown, BodyEnd::kRestToAsk},  // "bytes 0-99/*"
      {300, 300, 1000, BodyEnd::kRestToAsk},      // "bytes 0-299/1000"
      {50, 100, kUnknown, BodyEnd::kBrokenOff},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(JudgeBodyEnd(test.filled, test.body_end, test.total), test.expected)
        << test.filled << " " << test.body_end << " " << test.total;
  }
}

TEST(OversizedReplyOutcome, IsATransientMalformedReplyNamingTheSize) {
  // The size is passed as text and is 2^63, one more than a signed 64-bit integer can hold.
  const TransferOutcome outcome = OversizedReplyOutcome("9223372036854775808", "host.test");
  EXPECT_EQ(outcome.code, HRESULT_FROM_WIN32(ERROR_WINHTTP_INVALID_SERVER_RESPONSE));
  EXPECT_EQ(outcome.context, BG_ERROR_CONTEXT_REMOTE_FILE);
  EXPECT_TRUE(outcome.transient);
  EXPECT_EQ(outcome.protocol, "http");
  // Compared in full, unlike the substring checks elsewhere, so any rewording of the message must
  // be made here too.
  EXPECT_EQ(outcome.detail,
            "The reply of host.test declares a size of 9223372036854775808 bytes, more than a "
            "file can hold.");
}

TEST(LocalFileOutcome, IsFatalWithoutProtocolAndNamesTheDestination) {
  const TransferOutcome full = LocalFileOutcome(ENOSPC, "/data/out.bin");
  EXPECT_EQ(full.code, HRESULT_FROM_WIN32(112));
  EXPECT_EQ(full.context, BG_ERROR_CONTEXT_LOCAL_FILE);
  EXPECT_FALSE(full.transient);
  EXPECT_EQ(full.protocol, "");
  EXPECT_THAT(full.detail, HasSubstr("/data/out.bin"));
  // An errno without a specific expected code must still give a failure; HRESULT_FROM_WIN32(0),
  // for instance, would count as success.
  EXPECT_TRUE(FAILED(LocalFileOutcome(EINVAL, "/data/out.bin").code));
  // Whether the folder is gone too changes the expected code, 3 instead of 2; the other
  // expectations hold for both cases.
  for (const bool folder_gone : {false, true}) {
    const TransferOutcome deleted = DeletedTemporaryFileOutcome("/data/out.bin", folder_gone);
    EXPECT_EQ(deleted.code, HRESULT_FROM_WIN32(folder_gone ? 3 : 2));
    EXPECT_EQ(deleted.context, BG_ERROR_CONTEXT_LOCAL_FILE);
    EXPECT_FALSE(deleted.transient);
    EXPECT_EQ(deleted.protocol, "");
    EXPECT_THAT(deleted.detail, HasSubstr("/data/out.bin"));
  }
}

}  // namespace
