// Sleep: a plain wait that keeps the calling apartment's posted calls running.
#pragma once

#include "platform/win32/types.h"

// Waits `milliseconds` and returns at that deadline. While it waits on an apartment's thread,
// calls posted to that apartment run on this thread; they never cut the wait short.
void Sleep(DWORD milliseconds);
