// Wide formatted output with the platform's format semantics, onto the C streams.
//
// Conversions in a wide format: %s takes a wide (WCHAR) string, %hs a narrow one, %c a WCHAR,
// %d/%i/%u/%x/%X 32-bit values, %I64u/%I64d/%I64x 64-bit values, %% a percent sign; flags,
// width and precision as usual. The text is written as UTF-8 bytes onto the same FILE as the
// C library's narrow printf uses, so narrow and wide lines interleave in program order; the
// stream's orientation is never changed. A lone surrogate is written as U+FFFD.
// Standard output is line-buffered, so progress shows through a pipe as it happens.
#pragma once

#include <cstdio>

#include "platform/win32/types.h"

int wprintf(const WCHAR* format, ...);
int fwprintf(std::FILE* stream, const WCHAR* format, ...);
