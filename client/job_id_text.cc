#include "client/job_id_text.h"

#include <cctype>
#include <cstdint>

namespace {

// `digits` upper-case hex digits of `value` at `out`, the most significant first.
char* PutHex(char* out, std::uint64_t value, int digits) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (int i = digits - 1; i >= 0; --i) {
    out[i] = kHex[value & 0xF];
    value >>= 4;
  }
  return out + digits;
}

}  // namespace

// By hand rather than through printf: a listing formats one per job.
std::string RegistryJobId(const GUID& id) {
  std::string text(38, '-');
  char* out = text.data();
  *out++ = '{';
  out = PutHex(out, id.Data1, 8) + 1;
  out = PutHex(out, id.Data2, 4) + 1;
  out = PutHex(out, id.Data3, 4) + 1;
  out = PutHex(out, id.Data4[0], 2);
  out = PutHex(out, id.Data4[1], 2) + 1;
  for (int i = 2; i < 8; ++i) out = PutHex(out, id.Data4[i], 2);
  *out = '}';
  return text;
}

// The first digits of the registry form are those of Data1.
std::string ShortJobId(const GUID& id) {
  std::string text(8, '0');
  PutHex(text.data(), id.Data1, 8);
  return text;
}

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
