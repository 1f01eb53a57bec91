// The display name of the job the download path creates, and the name by which the listing
// path recognises a job left over from an earlier run.
#pragma once

#include "platform/win32/types.h"

inline constexpr WCHAR kSampleJobName[] = u"BITS Sample Job";
