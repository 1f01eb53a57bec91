#include "client/job_id_text.h"

#include <cctype>
#include <cstdio>

std::string RegistryJobId(const GUID& id) {
  char text[39];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                static_cast<unsigned>(id.Data1), id.Data2, id.Data3, id.Data4[0], id.Data4[1],
                id.Data4[2], id.Data4[3], id.Data4[4], id.Data4[5], id.Data4[6], id.Data4[7]);
  return text;
}

std::string ShortJobId(const GUID& id) { return JobIdDigits(id).substr(0, 8); }

std::string JobIdDigits(const GUID& id) { return TypedIdDigits(RegistryJobId(id)); }

std::string TypedIdDigits(std::string_view typed) {
  if (typed.size() >= 2 && typed.front() == '{' && typed.back() == '}') {
    typed = typed.substr(1, typed.size() - 2);
  }
  std::string digits;
  for (const char c : typed) {
    if (c == '-') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return {};
    digits += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  if (digits.size() > 32) return {};
  return digits;
}

std::optional<GUID> ParseJobId(std::string_view typed) {
  const std::string digits = TypedIdDigits(typed);
  if (digits.size() != 32) return std::nullopt;
  const auto value = [&](std::size_t at, std::size_t count) {
    return std::stoull(digits.substr(at, count), nullptr, 16);
  };
  GUID id{};
  id.Data1 = static_cast<std::uint32_t>(value(0, 8));
  id.Data2 = static_cast<std::uint16_t>(value(8, 4));
  id.Data3 = static_cast<std::uint16_t>(value(12, 4));
  for (std::size_t i = 0; i < 8; ++i) id.Data4[i] = static_cast<std::uint8_t>(value(16 + 2 * i, 2));
  return id;
}
