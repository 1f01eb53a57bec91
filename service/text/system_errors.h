// The results with which failed system calls are reported.
#pragma once

#include "platform/com/hresult.h"

// An errno as the platform's error of the same meaning, wrapped as HRESULT_FROM_WIN32;
// E_ACCESSDENIED for permission errors, E_FAIL for what has no counterpart.
HRESULT HresultFromErrno(int error);
