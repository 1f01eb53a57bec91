// Inside platform/ only: the engine behind wprintf and fwprintf (platform/crt/wide_stdio.h).
#pragma once

#include <cstdarg>
#include <string>

#include "platform/win32/types.h"

// Formats `format` with the platform's wide conversions (see wide_stdio.h) into UTF-16,
// consuming `args`. A directive it does not know is copied as written.
std::u16string FormatWide(const WCHAR* format, std::va_list args);
