# The Debian package of the framework, made by `cpack -G DEB` in a build tree:
# the libraries, the headers (with <brisk/Version.h>), the CMake package and
# the pkg-config file, installed under /usr. The demonstration is left out: it
# installs as its own component (`demo`) and is not part of the library.
#
#   cmake -S . -B build/deb -DCMAKE_BUILD_TYPE=Release -DBRISK_BUILD_DEMO=OFF -DBRISK_BUILD_TESTS=OFF
#   cmake --build build/deb && (cd build/deb && cpack -G DEB)
#
# The package is named for a development package, as Debian names one that
# holds static libraries and headers. Built with BUILD_SHARED_LIBS=ON it holds
# the shared libraries instead, and its dependencies are read from them.
set(BRISK_PACKAGE_MAINTAINER "BriskThreads developers <briskthreads@example.org>"
  CACHE STRING "The Maintainer field of the Debian package: name <e-mail>")

set(CPACK_PACKAGE_NAME BriskThreads)
set(CPACK_PACKAGE_VENDOR "BriskThreads developers")
set(CPACK_PACKAGE_VERSION ${BriskThreads_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${BriskThreads_DESCRIPTION} for C++20")
set(CPACK_PACKAGE_CHECKSUM SHA256)

# The library only: every install rule without a component of its own.
set(CPACK_COMPONENTS_ALL Unspecified)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)

set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_NAME libbriskthreads-dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${BRISK_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The extended description, below the summary line; CPack indents it as
# Debian wants and marks the empty line as a paragraph break.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Worker threads that run the procedure another thread hands them, with merged
wake-ups that are never lost, and call-queue threads that run calls from any
number of threads one at a time in arrival order (Queue, or Synchronize to
wait for the call), on a small platform layer of events, an object lock and a
hand-over to the main thread.

This package holds the libraries, the headers, the CMake package
(find_package(BriskThreads)) and the pkg-config module BriskThreads.")
# Shared libraries: what they link against, read by dpkg-shlibdeps. Static
# libraries carry no such record, but a program that links them links the C++
# library they were built with (GCC's, unless the compiler was told otherwise),
# at least that version.
if(BUILD_SHARED_LIBS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  include(CheckCXXSourceCompiles)
  check_cxx_source_compiles("#include <version>
    #ifndef __GLIBCXX__
    #error not libstdc++
    #endif
    int main() { return 0; }" BRISK_USES_LIBSTDCXX)
  if(BRISK_USES_LIBSTDCXX AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    string(REGEX MATCH "^[0-9]+" BRISK_GCC_MAJOR "${CMAKE_CXX_COMPILER_VERSION}")
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libstdc++-${BRISK_GCC_MAJOR}-dev | libstdc++-dev")
  elseif(BRISK_USES_LIBSTDCXX)
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libstdc++-dev")
  endif()
endif()

include(CPack)
