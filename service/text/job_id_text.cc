/*
 * Writes a GUID in braces and upper-case hex: 38 characters, which with the closing null fill the
 * 39-byte buffer exactly.
 */
#include "service/text/job_id_text.h"

#include <cstdio>

std::string JobIdText(const GUID& id) {
  char text[39];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                static_cast<unsigned>(id.Data1), id.Data2, id.Data3, id.Data4[0], id.Data4[1],
                id.Data4[2], id.Data4[3], id.Data4[4], id.Data4[5], id.Data4[6], id.Data4[7]);
  return text;
}
