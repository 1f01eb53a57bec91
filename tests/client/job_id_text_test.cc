#include "client/job_id_text.h"

#include <gtest/gtest.h>

namespace {

constexpr GUID kId = {0x6B29FC40, 0xCA47, 0x1067, {0xB3, 0x1D, 0x00, 0xDD, 0x01, 0x06, 0x62, 0xDA}};

TEST(RegistryJobId, RegistryFormShortFormAndDigits) {
  EXPECT_EQ(RegistryJobId(kId), "{6B29FC40-CA47-1067-B31D-00DD010662DA}");
  EXPECT_EQ(ShortJobId(kId), "6B29FC40");
  EXPECT_EQ(JobIdDigits(kId), "6B29FC40CA471067B31D00DD010662DA");
}

TEST(RegistryJobId, TypedIdsAreHexDigitsWithBracesAndDashesDropped) {
  const struct {
    const char* typed;
    const char* digits;
  } cases[] = {
      {"6b29", "6B29"},
      {"{6B29FC40-CA47", ""},  // a brace without its partner is not hex
      {"6B29FC40-CA47", "6B29FC40CA47"},
      {"{6B29FC40-CA47-1067-B31D-00DD010662DA}", "6B29FC40CA471067B31D00DD010662DA"},
      {"xyz", ""},
      {"6B29 FC40", ""},
      {"6B29FC40CA471067B31D00DD010662DA0", ""},  // 33 digits
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TypedIdDigits(c.typed), c.digits) << c.typed;
  }
}

TEST(RegistryJobId, ParsesTheFormsItWrites) {
  for (const std::string& typed :
       {RegistryJobId(kId), JobIdDigits(kId), std::string("6b29fc40-ca47-1067-b31d-00dd010662da")}) {
    const std::optional<GUID> parsed = ParseJobId(typed);
    ASSERT_TRUE(parsed) << typed;
    EXPECT_EQ(*parsed, kId) << typed;
  }
  EXPECT_FALSE(ParseJobId("6B29FC40"));
}

}  // namespace
