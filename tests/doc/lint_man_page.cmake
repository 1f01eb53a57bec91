# cmake -D PAGE=roff-file -D VERSION=x.y.z -P this
# Fails on any warning of groff (all of them, -ww) or of man (as lintian runs it), and when
# the rendered page does not carry "Quillory VERSION".
cmake_minimum_required(VERSION 3.25)

find_program(GROFF groff REQUIRED)
find_program(MAN man REQUIRED)

function(expect_silent what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE output
                  ERROR_VARIABLE warnings)
  if(NOT result EQUAL 0 OR NOT warnings STREQUAL "")
    message(FATAL_ERROR "${what} of ${PAGE} (status ${result}):\n${warnings}")
  endif()
  set(rendered "${output}" PARENT_SCOPE)
endfunction()

expect_silent("groff -ww" ${GROFF} -ww -z -t -man ${PAGE})
expect_silent("man --warnings"
  ${CMAKE_COMMAND} -E env LC_ALL=C.UTF-8 MANWIDTH=80
  ${MAN} --warnings -E UTF-8 -l -Tutf8 -Z ${PAGE})
expect_silent("man -l"
  ${CMAKE_COMMAND} -E env LC_ALL=C.UTF-8 MANWIDTH=80 MANPAGER=cat ${MAN} -l ${PAGE})
string(FIND "${rendered}" "Quillory ${VERSION}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${PAGE} does not name the version ${VERSION}:\n${rendered}")
endif()
