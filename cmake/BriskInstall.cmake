# The installed package: a CMake config package `BriskThreads` with the
# targets brisk::rtl and brisk::framework, and a pkg-config module of the same
# name. The libraries and their headers install from rtl/ and framework/.
#
#   find_package(BriskThreads CONFIG REQUIRED)
#   target_link_libraries(app PRIVATE brisk::framework)
#
#   c++ -std=c++20 app.cpp $(pkg-config --cflags --libs BriskThreads)
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(BRISK_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/BriskThreads)

install(EXPORT BriskThreadsTargets
  NAMESPACE brisk::
  FILE BriskThreadsTargets.cmake
  DESTINATION ${BRISK_CMAKE_DIR})

configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/BriskThreadsConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/BriskThreadsConfig.cmake
  INSTALL_DESTINATION ${BRISK_CMAKE_DIR})
# Below 1.0 a minor release may change the interface, so only the same minor
# version satisfies a request.
write_basic_package_version_file(
  ${CMAKE_CURRENT_BINARY_DIR}/BriskThreadsConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/BriskThreadsConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/BriskThreadsConfigVersion.cmake
  DESTINATION ${BRISK_CMAKE_DIR})

# The pkg-config file finds its prefix from its own place (${pcfiledir}), so
# the tree still works after `cmake --install --prefix <elsewhere>`.
set(BRISK_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  message(FATAL_ERROR "BriskThreads installs with relative CMAKE_INSTALL_LIBDIR and CMAKE_INSTALL_INCLUDEDIR")
endif()
file(RELATIVE_PATH BRISK_PC_TO_PREFIX /prefix/${BRISK_PC_DIR} /prefix)
string(REGEX REPLACE "/$" "" BRISK_PC_TO_PREFIX "${BRISK_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/BriskThreads.pc.in
  ${CMAKE_CURRENT_BINARY_DIR}/BriskThreads.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/BriskThreads.pc DESTINATION ${BRISK_PC_DIR})
