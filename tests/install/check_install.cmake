# cmake -D BUILD_FOLDER=... -D SCRATCH=... -D INSTALLED="a;b" -D EXECUTABLES="a" -D TOOL=a
#       -D SERVICE=b -D UNIT=c -D VERSION=x.y.z -P this
# Installs BUILD_FOLDER with DESTDIR=SCRATCH/destdir and prefix SCRATCH/prefix, then compares
# every file under SCRATCH with INSTALLED (paths under the prefix). Files that land in the
# prefix itself mean DESTDIR was not honoured. The user unit must start the service where it
# was installed: under the prefix, not under DESTDIR.
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE ${SCRATCH})
set(destdir ${SCRATCH}/destdir)
set(prefix ${SCRATCH}/prefix)
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${destdir}
          ${CMAKE_COMMAND} --install ${BUILD_FOLDER} --prefix ${prefix}
  RESULT_VARIABLE result
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${result}):\n${output}")
endif()

file(GLOB_RECURSE found LIST_DIRECTORIES false RELATIVE ${SCRATCH} ${SCRATCH}/*)
set(expected "")
string(REGEX REPLACE "^/" "" prefix_in_destdir "${prefix}")
foreach(path IN LISTS INSTALLED)
  list(APPEND expected destdir/${prefix_in_destdir}/${path})
endforeach()
list(SORT found)
list(SORT expected)
if(NOT found STREQUAL expected)
  set(extra ${found})
  list(REMOVE_ITEM extra ${expected})
  set(missing ${expected})
  if(found)
    list(REMOVE_ITEM missing ${found})
  endif()
  list(JOIN extra "\n  " extra)
  list(JOIN missing "\n  " missing)
  message(FATAL_ERROR "The install differs from the shipped files.\n"
                      "Not expected:\n  ${extra}\nMissing:\n  ${missing}")
endif()

foreach(path IN LISTS INSTALLED)
  set(wanted 644)
  if(path IN_LIST EXECUTABLES)
    set(wanted 755)
  endif()
  execute_process(COMMAND stat -c %a ${destdir}/${prefix_in_destdir}/${path}
                  OUTPUT_VARIABLE mode OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT mode STREQUAL wanted)
    message(FATAL_ERROR "${path} is installed with mode ${mode}, not ${wanted}")
  endif()
endforeach()

# The installed tool runs from where it was put: with no arguments, its usage line.
execute_process(COMMAND ${destdir}/${prefix_in_destdir}/${TOOL}
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE error)
if(NOT result EQUAL 1 OR NOT output STREQUAL ""
   OR NOT error STREQUAL "Quillory URLToDownload LocalFileToDownloadInto\n")
  message(FATAL_ERROR "The installed ${TOOL} without arguments gave ${result}, "
                      "output \"${output}\", error \"${error}\"")
endif()
# The installed service runs from where it was put, and its unit names that place.
execute_process(COMMAND ${destdir}/${prefix_in_destdir}/${SERVICE} --version
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE error)
if(NOT result EQUAL 0 OR NOT output STREQUAL "quillory-service ${VERSION}\n")
  message(FATAL_ERROR "The installed ${SERVICE} --version gave ${result}, "
                      "output \"${output}\", error \"${error}\"")
endif()
file(STRINGS ${destdir}/${prefix_in_destdir}/${UNIT} exec_start REGEX "^ExecStart=")
if(NOT exec_start STREQUAL "ExecStart=${prefix}/${SERVICE} --foreground")
  message(FATAL_ERROR "The installed ${UNIT} starts \"${exec_start}\", "
                      "not ${prefix}/${SERVICE}")
endif()
file(REMOVE_RECURSE ${SCRATCH})
