// For tests only: steering the COM runtime.
#pragma once

#include "platform/com/hresult.h"

// Makes the next CoInitialize on the calling thread return `result`. A success code (S_OK,
// S_FALSE) still enters the apartment as usual, so the caller balances it with
// CoUninitialize; a failure code enters nothing. Later calls behave normally again.
void ForceNextCoInitializeResult(HRESULT result);
