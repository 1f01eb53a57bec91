# cmake -D CPACK=cpack -D CONFIG=CPackConfig.cmake -D OUTPUT=folder -D VERSION=x.y.z
#       -D FILES="usr/bin/...;..." -D SERVICE=usr/bin/... -D UNIT=usr/lib/... -P this
# Makes the Debian package of a build into OUTPUT/quillory.deb, unpacks it into
# OUTPUT/unpacked with dpkg-deb -x, and checks its version, that its files are exactly FILES,
# that its dependencies were computed from the binaries and that its user unit starts the
# packaged service.
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE ${OUTPUT})
execute_process(COMMAND ${CPACK} --config ${CONFIG} -B ${OUTPUT}/cpack
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
file(GLOB packages ${OUTPUT}/cpack/*.deb)
list(LENGTH packages count)
if(NOT result EQUAL 0 OR NOT count EQUAL 1)
  message(FATAL_ERROR "cpack gave status ${result} and ${count} packages:\n${output}")
endif()
file(RENAME ${packages} ${OUTPUT}/quillory.deb)
set(package ${OUTPUT}/quillory.deb)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE output
                  ERROR_VARIABLE error OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${ARGN} failed (${result}):\n${error}")
  endif()
  set(output "${output}" PARENT_SCOPE)
endfunction()

run(dpkg-deb -f ${package} Version)
if(NOT output STREQUAL VERSION)
  message(FATAL_ERROR "The package's version is ${output}, not ${VERSION}")
endif()

# dpkg-shlibdeps names the package of every library the programs link.
run(dpkg-deb -f ${package} Depends)
foreach(library libc6 libcurl4 libsqlite3-0 libstdc\\+\\+6)
  if(NOT output MATCHES "(^|, )${library}( |,|$)")
    message(FATAL_ERROR "The package's dependencies lack ${library}: ${output}")
  endif()
endforeach()

run(dpkg-deb -x ${package} ${OUTPUT}/unpacked)
file(GLOB_RECURSE found LIST_DIRECTORIES false RELATIVE ${OUTPUT}/unpacked ${OUTPUT}/unpacked/*)
list(SORT found)
list(SORT FILES)
if(NOT found STREQUAL FILES)
  list(JOIN found "\n  " found)
  list(JOIN FILES "\n  " FILES)
  message(FATAL_ERROR "The package holds\n  ${found}\nnot\n  ${FILES}")
endif()

# The user unit starts the packaged service where the package puts it.
file(STRINGS ${OUTPUT}/unpacked/${UNIT} exec_start REGEX "^ExecStart=")
if(NOT exec_start STREQUAL "ExecStart=/${SERVICE} --foreground")
  message(FATAL_ERROR "The packaged ${UNIT} starts \"${exec_start}\", not /${SERVICE}")
endif()
