# The Debian package is built with the distribution's compiler and linker
# flags, as dpkg-buildflags gives them: fortified string and memory calls,
# the stack protector, a read-only relocation table bound at start (relro,
# bindnow). Only a build configured with QS_DPKG_BUILDFLAGS gets them, so
# that the sanitizer and warnings-as-errors builds keep their own flags;
# cpack -G DEB refuses a build without it (cmake/Package.cmake).

option(QS_DPKG_BUILDFLAGS "Build with the flags of dpkg-buildflags (Debian's hardening), as the package is" OFF)
if(QS_DPKG_BUILDFLAGS)
  find_program(DPKG_BUILDFLAGS dpkg-buildflags)
  if(NOT DPKG_BUILDFLAGS)
    message(FATAL_ERROR "QS_DPKG_BUILDFLAGS is on but dpkg-buildflags (package dpkg-dev) was not found")
  endif()
  # Every hardening feature (bindnow is not on by default); options the
  # caller sets in DEB_BUILD_MAINT_OPTIONS come after, and win.
  set(qs_maint_options "hardening=+all $ENV{DEB_BUILD_MAINT_OPTIONS}")
  # The tree the flags' -ffile-prefix-map maps to "." is the directory
  # dpkg-buildflags runs in: the source tree.
  foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env "DEB_BUILD_MAINT_OPTIONS=${qs_maint_options}"
              ${DPKG_BUILDFLAGS} --get ${kind}
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
      OUTPUT_VARIABLE qs_flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE qs_status)
    if(NOT qs_status EQUAL 0)
      message(FATAL_ERROR "dpkg-buildflags --get ${kind} failed")
    endif()
    separate_arguments(QS_DPKG_${kind} UNIX_COMMAND "${qs_flags}")
  endforeach()
  message(STATUS "dpkg-buildflags: ${QS_DPKG_CPPFLAGS} ${QS_DPKG_CXXFLAGS} ${QS_DPKG_LDFLAGS}")
  add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:${QS_DPKG_CPPFLAGS};${QS_DPKG_CXXFLAGS}>")
  add_link_options(${QS_DPKG_LDFLAGS})
endif()
