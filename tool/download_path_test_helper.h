// For tests only: the download path with its poll wait replaced, so that a test can record
// the waits and deliver notifications inside them without spending 2.5 seconds on each.
#pragma once

#include <functional>

#include "bits/handles.h"
#include "platform/win32/types.h"
#include "tool/run_outcome.h"

// As RunDownloadPath, calling `wait` with the poll interval where the program calls Sleep.
RunOutcome RunDownloadPath(const BITS::CManager& manager, const char* const argv[],
                           const std::function<void(DWORD)>& wait);
