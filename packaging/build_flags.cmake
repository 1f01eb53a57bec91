# Debian's compiler and linker flags for what the package ships: the stack protector,
# _FORTIFY_SOURCE, RELRO and BIND_NOW (position-independent executables are the compiler's
# default there), as dpkg-buildflags gives them with every hardening feature on. Taken only
# with QUILLORY_DEBIAN_BUILDFLAGS, so that a build for development or a sanitizer keeps its
# own flags. The build type's optimisation flags come after these, so they still decide.
#
# The file-prefix maps make the binaries the same bytes whichever folders the tree and the
# build sit in: the build-id that the stripped programs keep is a digest of the whole
# unstripped file, debug information and its paths included.

find_program(DPKG_BUILDFLAGS dpkg-buildflags REQUIRED)

function(quillory_dpkg_buildflag name out)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
            ${DPKG_BUILDFLAGS} --get ${name}
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    OUTPUT_VARIABLE value OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "dpkg-buildflags --get ${name} failed (${result})")
  endif()
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

quillory_dpkg_buildflag(CPPFLAGS debian_cppflags)
quillory_dpkg_buildflag(CXXFLAGS debian_cxxflags)
quillory_dpkg_buildflag(LDFLAGS debian_ldflags)

# The maps are tried last first, so the build folder's, often inside the tree, goes last.
string(JOIN " " CMAKE_CXX_FLAGS ${CMAKE_CXX_FLAGS} ${debian_cppflags} ${debian_cxxflags}
       "-ffile-prefix-map=${CMAKE_SOURCE_DIR}=."
       "-ffile-prefix-map=${CMAKE_BINARY_DIR}=build")
string(JOIN " " CMAKE_EXE_LINKER_FLAGS ${CMAKE_EXE_LINKER_FLAGS} ${debian_ldflags})
