// Every result code the tree names (gather_result_codes.cmake writes the table at build time
// from the sources), so that a code added anywhere is checked for a text without a list to
// keep by hand.
#pragma once

#include <span>

#include "platform/com/hresult.h"

struct NamedResultCode {
  const char* name;   // as the source spells it
  const char* where;  // the file that declares or spells it, from the source tree's root
  HRESULT code;
};

std::span<const NamedResultCode> NamedResultCodes();
