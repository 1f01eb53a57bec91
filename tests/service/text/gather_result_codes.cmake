# Writes OUTPUT, a C++ table of every result code the tree names, for the test that each has
# a text of its own: the HRESULT constants and the system error numbers declared in the
# platform's and the service's headers, and the codes the service's sources spell as numbers.
# The compiler, not this script, works out their values.
#
#   cmake -DROOT=<source tree> -DOUTPUT=<file.cc> -P gather_result_codes.cmake

file(GLOB_RECURSE headers RELATIVE "${ROOT}" "${ROOT}/platform/*.h" "${ROOT}/service/*.h")
file(GLOB_RECURSE sources RELATIVE "${ROOT}" "${ROOT}/service/*.h" "${ROOT}/service/*.cc")
list(SORT headers)
list(SORT sources)
# The texts themselves name the codes they have words for; they prove nothing about them.
list(REMOVE_ITEM sources "service/text/result_texts.cc")

set(includes "")
set(entries "")
foreach(header IN LISTS headers)
  file(STRINGS "${ROOT}/${header}" lines
       REGEX "^inline constexpr (HRESULT|std::uint32_t) [A-Za-z_][A-Za-z0-9_]* =")
  set(declares FALSE)
  foreach(line IN LISTS lines)
    string(REGEX MATCH "^inline constexpr (HRESULT|std::uint32_t) ([A-Za-z_][A-Za-z0-9_]*)"
           found "${line}")
    set(name "${CMAKE_MATCH_2}")
    if(CMAKE_MATCH_1 STREQUAL "HRESULT")
      string(APPEND entries "    {\"${name}\", \"${header}\", ${name}},\n")
      set(declares TRUE)
    elseif(name MATCHES "^ERROR_")
      string(APPEND entries
             "    {\"HRESULT_FROM_WIN32(${name})\", \"${header}\", HRESULT_FROM_WIN32(${name})},\n")
      set(declares TRUE)
    endif()
  endforeach()
  if(declares)
    string(APPEND includes "#include \"${header}\"\n")
  endif()
endforeach()

set(literal "(HRESULT_FROM_WIN32|BgHttpError|MakeHresult)\\((0x[0-9A-Fa-f]+u?|[0-9]+u?)\\)")
foreach(source IN LISTS sources)
  file(STRINGS "${ROOT}/${source}" lines REGEX "${literal}")
  foreach(line IN LISTS lines)
    string(REGEX MATCHALL "${literal}" spelled "${line}")
    foreach(code IN LISTS spelled)
      string(APPEND entries "    {\"${code}\", \"${source}\", ${code}},\n")
    endforeach()
  endforeach()
endforeach()

set(content "// Written by tests/service/text/gather_result_codes.cmake from the sources.
#include \"tests/service/text/named_result_codes.h\"

${includes}
namespace {

const NamedResultCode kCodes[] = {
${entries}};

}  // namespace

std::span<const NamedResultCode> NamedResultCodes() { return kCodes; }
")
# Left alone when unchanged, so that an edit elsewhere does not rebuild the test.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" previous)
  if(previous STREQUAL content)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${content}")
