// A job's id as texts and logs write it.
#pragma once

#include <string>

#include "platform/com/guid.h"

// The registry form of a job id, "{6B29FC40-CA47-1067-B31D-00DD010662DA}".
std::string JobIdText(const GUID& id);
