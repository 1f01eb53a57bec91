// A job's identifier as the client programs show it and as a user names a job by it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/com/guid.h"

// The registry form, "{6B29FC40-CA47-1067-B31D-00DD010662DA}".
std::string RegistryJobId(const GUID& id);

// The first 8 hex digits of the registry form, "6B29FC40": what a table shows and what
// usually is prefix enough to name the job.
std::string ShortJobId(const GUID& id);

// The 32 hex digits of the registry form in upper case, without braces or dashes.
std::string JobIdDigits(const GUID& id);

// What a user typed to name a job, as the hex digits it stands for (upper case): braces
// around it and dashes anywhere are dropped. Empty when anything else is left that is not a
// hex digit, or when there are more than 32 digits.
std::string TypedIdDigits(std::string_view typed);

// The identifier that 32 typed digits give; empty for fewer.
std::optional<GUID> ParseJobId(std::string_view typed);
