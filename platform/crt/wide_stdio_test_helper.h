// For tests only: the bytes that wprintf and fwprintf would write for a format.
#pragma once

#include <string>

#include "platform/win32/types.h"

// Formats as fwprintf does and returns the UTF-8 bytes instead of writing them.
std::string FormatWideAsUtf8(const WCHAR* format, ...);
