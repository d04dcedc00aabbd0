# Read by cpack for each generator it runs. Without dpkg-shlibdeps CPack leaves out the package's
# dependencies on the C and C++ runtime libraries and says so only in passing, and the package
# then depends on git alone: stop instead. The lookup is the one CPack makes, which also takes
# only a file that may be executed.
if(CPACK_GENERATOR STREQUAL "DEB" AND CPACK_DEBIAN_PACKAGE_SHLIBDEPS)
  cmake_policy(PUSH)
  cmake_policy(SET CMP0109 NEW)
  find_program(SIGHTCHECK_DPKG_SHLIBDEPS dpkg-shlibdeps)
  cmake_policy(POP)
  if(NOT SIGHTCHECK_DPKG_SHLIBDEPS)
    message(FATAL_ERROR "dpkg-shlibdeps not found: without it the package would not depend on "
      "the C and C++ runtime libraries. Install dpkg-dev (sudo apt-get install dpkg-dev) and run "
      "cpack again.")
  endif()
endif()
