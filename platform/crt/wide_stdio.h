// Wide formatted output with the platform's format semantics, onto the C streams.
//
// Conversions in a wide format: %s (also %ls, %ws) takes a wide (WCHAR) string and %hs a
// narrow one, read as MultiByteToWideChar with CP_THREAD_ACP reads it; a null string prints
// "(null)". %c takes a WCHAR, %hc a narrow char. %d/%i/%u/%x/%X take 32-bit values (a long is
// 32 bits here), %hd/%hu 16-bit ones, %I64d/%I64u/%I64x/%I64X (also %ll) 64-bit ones; %% is a
// percent sign. Flags - + space # 0, width and precision (also as *) as usual. A directive
// not listed here is written as it stands. The text is written as UTF-8 bytes onto the same FILE as
// the C library's narrow printf uses, so narrow and wide lines interleave in program order; the
// stream's orientation is never changed. A lone surrogate is written as U+FFFD.
// Standard output is line-buffered, so progress shows through a pipe as it happens.
#pragma once

#include <cstdio>

#include "platform/win32/types.h"

// Return the number of UTF-16 units formatted, or -1 for a null format or stream or a failed
// write. Any thread; each call is written whole.
int wprintf(const WCHAR* format, ...);
int fwprintf(std::FILE* stream, const WCHAR* format, ...);
