// The platform's fixed-width integer and text types, as the rest of the tree spells them.
#pragma once

#include <cstddef>
#include <cstdint>

using BYTE = std::uint8_t;
using BOOL = std::int32_t;
using UINT = std::uint32_t;
using ULONG = std::uint32_t;
using LONG = std::int32_t;
using DWORD = std::uint32_t;
using UINT64 = std::uint64_t;
using PUINT64 = std::uint64_t*;
using LANGID = std::uint16_t;

// Wide text is UTF-16; a WCHAR is one code unit.
using WCHAR = char16_t;
using LPWSTR = WCHAR*;
using LPCWSTR = const WCHAR*;
using LPSTR = char*;
using LPCSTR = const char*;
using LPVOID = void*;

inline constexpr BOOL TRUE = 1;
inline constexpr BOOL FALSE = 0;

// 100-nanosecond intervals since 1601-01-01 UTC, split in two halves.
struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};

// LANG_USER_DEFAULT: neutral primary language, default sub-language.
inline constexpr DWORD LANG_USER_DEFAULT = 0x0400;
