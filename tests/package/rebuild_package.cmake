# cmake -D SOURCE=tree -D BUILD=folder -D PACKAGE=first.deb -D BUILD_TYPE=... -D CXX=...
#       -D BUILDFLAGS=ON|OFF -D MAINTAINER=... -P this
# Builds the tree a second time in another folder, with the options that made PACKAGE, makes
# its package and checks that it has the same bytes as PACKAGE: two builds of one tree give
# one package. When they differ, it names the members and files that differ.
cmake_minimum_required(VERSION 3.25)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE output
                  ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${ARGN} failed (${result}):\n${output}")
  endif()
endfunction()

file(REMOVE_RECURSE ${BUILD})
run(${CMAKE_COMMAND} -S ${SOURCE} -B ${BUILD}/tree -DCMAKE_BUILD_TYPE=${BUILD_TYPE}
    -DCMAKE_CXX_COMPILER=${CXX} -DQUILLORY_DEBIAN_BUILDFLAGS=${BUILDFLAGS}
    -DQUILLORY_TESTS=OFF -DQUILLORY_BENCHMARKS=OFF "-DQUILLORY_PACKAGE_MAINTAINER=${MAINTAINER}")
cmake_host_system_information(RESULT cores QUERY NUMBER_OF_LOGICAL_CORES)
run(${CMAKE_COMMAND} --build ${BUILD}/tree -j ${cores})
run(cpack --config ${BUILD}/tree/CPackConfig.cmake -B ${BUILD}/cpack)
file(GLOB second ${BUILD}/cpack/*.deb)

file(SHA256 ${PACKAGE} first_digest)
file(SHA256 ${second} second_digest)
if(first_digest STREQUAL second_digest)
  return()
endif()

# Which parts differ: the ar members, then the files by the package's own md5sums.
set(differences "")
foreach(package first second)
  if(package STREQUAL first)
    set(deb ${PACKAGE})
  else()
    set(deb ${second})
  endif()
  file(MAKE_DIRECTORY ${BUILD}/${package})
  run(ar x ${deb} --output ${BUILD}/${package})
  run(dpkg-deb -e ${deb} ${BUILD}/${package}/control)
endforeach()
file(GLOB members RELATIVE ${BUILD}/first ${BUILD}/first/*.tar.*)
foreach(member debian-binary ${members})
  file(SHA256 ${BUILD}/first/${member} a)
  file(SHA256 ${BUILD}/second/${member} b)
  if(NOT a STREQUAL b)
    string(APPEND differences "  member ${member}\n")
  endif()
endforeach()
file(STRINGS ${BUILD}/first/control/md5sums first_sums)
file(STRINGS ${BUILD}/second/control/md5sums second_sums)
foreach(line IN LISTS first_sums)
  if(NOT line IN_LIST second_sums)
    string(APPEND differences "  file ${line}\n")
  endif()
endforeach()
message(FATAL_ERROR "A second build of the tree gave another package (${second}):\n"
                    "${differences}")
