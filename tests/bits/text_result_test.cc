/*
 * Pins down how ReceiveText and ReceiveTexts turn a text from the task allocator into a string.
 * Each test passes a lambda that plays the service call, writes the out-parameters and returns a
 * result. The test then checks the returned result, the string and the number of live blocks. On
 * success the string is replaced, or emptied for a null text, and the block is freed; on failure
 * string and out-parameter are left alone.
 */
#include "bits/text_result.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "platform/bits.h"
#include "platform/com/task_memory_test_helper.h"

namespace BITS {
namespace {

// A block of the task allocator holding `text`, as the service hands texts out.
LPWSTR AllocateText(const std::u16string& text) {
  // One unit more than the text, for the terminator: "text" takes (4 + 1) * 2 = 10 bytes. The
  // block belongs to whoever receives the pointer, who frees it with CoTaskMemFree.
  auto* block = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(WCHAR)));
  std::memcpy(block, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
  return block;
}

struct TextCase {
  const char* claim;
  HRESULT result;
  // Absent and empty are different cases: an empty text is still a block of one unit that has to
  // be freed.
  std::optional<std::u16string> text;  // null text when absent
  std::u16string expected;             // what the out string holds afterwards
};

void PrintTo(const TextCase& test, std::ostream* out) { *out << test.claim; }

class ReceiveTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(ReceiveTextTest, CopiesFreesAndReturnsTheResult) {
  const TextCase& test = GetParam();
  std::size_t blocks_before = CoTaskMemLiveBlocks();
  // Starts non-empty, so that a string that was emptied can be told from one that was left alone.
  std::u16string out = u"previous text";
  std::size_t capacity_before = out.capacity();
  HRESULT result = ReceiveText(out, [&](LPWSTR* text) {
    // The call must find a null pointer, since a service that writes nothing would otherwise leave
    // a stray value to be read and freed.
    EXPECT_EQ(*text, nullptr);
    if (test.text) *text = AllocateText(*test.text);
    return test.result;
  });
  EXPECT_EQ(result, test.result);
  EXPECT_EQ(out, test.expected);
  // The string keeps its storage even when it ends up empty, so a caller can reuse one string for
  // many calls.
  EXPECT_GE(out.capacity(), capacity_before);
  EXPECT_EQ(CoTaskMemLiveBlocks(), blocks_before);
}

const std::u16string kLongText(5000, u'x');
// Six units, as the emoji takes two. The z also ends the \x escape, being no hex digit. A detour
// through UTF-8 would not bring the lone surrogate back.
const std::u16string kUnconvertedText = u"A\u00e9\U0001F600\xD800z";  // lone surrogate kept

INSTANTIATE_TEST_SUITE_P(
    TextResultRule, ReceiveTextTest,
    ::testing::Values(TextCase{"SuccessWithText", S_OK, u"BITS Sample Job", u"BITS Sample Job"},
                      TextCase{"FalseWithText", S_FALSE, u"text", u"text"},
                      TextCase{"OtherSuccessWithText", BG_S_PARTIAL_COMPLETE, u"t", u"t"},
                      TextCase{"SuccessWithNullText", S_OK, std::nullopt, u""},
                      TextCase{"EmptyText", S_OK, u"", u""},
                      TextCase{"SeveralThousandUnits", S_OK, kLongText, kLongText},
                      TextCase{"UnitsUnchanged", S_OK, kUnconvertedText, kUnconvertedText},
                      TextCase{"FailureWithoutText", E_ACCESSDENIED, std::nullopt,
                               u"previous text"}),
    [](const ::testing::TestParamInfo<TextCase>& param_info) { return param_info.param.claim; });

TEST(TextResultRule, FailureKeepsTheStringAndFreesNothing) {
  std::u16string out = u"previous text";
  LPWSTR handed_out = nullptr;
  std::size_t blocks_before = CoTaskMemLiveBlocks();
  HRESULT result = ReceiveText(out, [&](LPWSTR* text) {
    // A service that leaves something in the out-parameter of a failed call: the rule does
    // not look at it.
    *text = handed_out = AllocateText(u"should not be read");
    return E_FAIL;
  });
  EXPECT_EQ(result, E_FAIL);
  EXPECT_EQ(out, u"previous text");
  // The one extra block is the text handed out above, still live because the rule did not free it;
  // the test does so itself on the next line.
  EXPECT_EQ(CoTaskMemLiveBlocks(), blocks_before + 1);
  CoTaskMemFree(handed_out);
}

// Three calls on the same two strings: one text missing, both given, then a failure, which must
// keep the values of the second call.
TEST(TextResultRule, EachOfTwoTextsIsTakenByItself) {
  std::size_t blocks_before = CoTaskMemLiveBlocks();
  std::u16string program = u"old program";
  std::u16string parameters = u"old parameters";
  HRESULT result = ReceiveTexts(program, parameters, [](LPWSTR* first, LPWSTR* second) {
    EXPECT_EQ(*first, nullptr);
    EXPECT_EQ(*second, nullptr);
    *second = AllocateText(u"-x");
    return S_FALSE;
  });
  EXPECT_EQ(result, S_FALSE);
  EXPECT_EQ(program, u"");
  EXPECT_EQ(parameters, u"-x");

  result = ReceiveTexts(program, parameters, [](LPWSTR* first, LPWSTR* second) {
    *first = AllocateText(u"/bin/notify");
    *second = AllocateText(u"");
    return S_OK;
  });
  EXPECT_EQ(result, S_OK);
  EXPECT_EQ(program, u"/bin/notify");
  EXPECT_EQ(parameters, u"");
  // Covers both calls so far: three blocks were handed out, the one-unit block of the empty text
  // among them, and all are freed.
  EXPECT_EQ(CoTaskMemLiveBlocks(), blocks_before);

  result = ReceiveTexts(program, parameters, [](LPWSTR*, LPWSTR*) { return E_INVALIDARG; });
  EXPECT_EQ(result, E_INVALIDARG);
  EXPECT_EQ(program, u"/bin/notify");
  EXPECT_EQ(parameters, u"");
}

}  // namespace
}  // namespace BITS
