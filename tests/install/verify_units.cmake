# cmake -D BUILD_FOLDER=... -D SCRATCH=... -D UNIT_DIR=lib/systemd/user -D ANALYZE=... -P this
# Installs BUILD_FOLDER under SCRATCH/prefix, so that the units name programs that are there,
# and has systemd-analyze verify every user unit installed: a directive that systemd does not
# know, a bad value or a program that is missing fails it.
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE ${SCRATCH})
set(prefix ${SCRATCH}/prefix)
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_FOLDER} --prefix ${prefix}
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${result}):\n${output}")
endif()

# A user manager's look-ups need a runtime folder of the user's own.
set(runtime ${SCRATCH}/runtime)
file(MAKE_DIRECTORY ${runtime})
file(CHMOD ${runtime} DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)

file(GLOB units ${prefix}/${UNIT_DIR}/*)
if(units STREQUAL "")
  message(FATAL_ERROR "No user unit was installed in ${prefix}/${UNIT_DIR}")
endif()
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env XDG_RUNTIME_DIR=${runtime}
          ${ANALYZE} verify --user --man=no ${units}
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0 OR NOT output STREQUAL "")
  message(FATAL_ERROR "systemd-analyze verify of ${units} gave ${result}:\n${output}")
endif()
file(REMOVE_RECURSE ${SCRATCH})
