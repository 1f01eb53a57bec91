// MultiByteToWideChar and WideCharToMultiByte: narrow text to UTF-16 and back. Any thread.
#pragma once

#include "platform/win32/types.h"

// The calling thread's ANSI code page, which is UTF-8 here.
inline constexpr UINT CP_THREAD_ACP = 3;
inline constexpr UINT CP_UTF8 = 65001;
inline constexpr DWORD MB_ERR_INVALID_CHARS = 0x8;

// Converts `source_bytes` bytes of `source` (-1: up to and including its terminator) into
// UTF-16. With `dest_units` 0, returns the number of units needed; otherwise writes at most
// `dest_units` and returns the number written, or 0 when they do not fit. Invalid bytes
// become U+FFFD unless MB_ERR_INVALID_CHARS is given, which makes them fail with 0. Overlong
// forms, encoded surrogates and values past U+10FFFF are invalid; each maximal invalid part
// becomes one U+FFFD. 0 as well for an unknown code page or flag, a null or empty source, a
// null dest with a non-zero size, or a negative size other than -1.
int MultiByteToWideChar(UINT code_page, DWORD flags, LPCSTR source, int source_bytes, LPWSTR dest,
                        int dest_units);

// Converts `source_units` units of `source` (-1: up to and including its terminator) into
// narrow text, which is UTF-8 for both code pages. With `dest_bytes` 0, returns the number of
// bytes needed; otherwise writes at most `dest_bytes` and returns the number written, or 0
// when they do not fit. A surrogate without its partner becomes U+FFFD (EF BF BD). UTF-8 has
// no default character, so `default_char` and `used_default_char` must be null. 0 as well for
// an unknown code page, any flag, a null or empty source, a null dest with a non-zero size,
// or a negative size other than -1.
int WideCharToMultiByte(UINT code_page, DWORD flags, LPCWSTR source, int source_units, LPSTR dest,
                        int dest_bytes, LPCSTR default_char, BOOL* used_default_char);
