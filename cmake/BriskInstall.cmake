# How the libraries install, written once for rtl/ and framework/, and the
# package that makes them usable from another project: a CMake config package
# `BriskThreads` with the targets brisk::rtl and brisk::framework, and a
# pkg-config module of the same name.
#
#   find_package(BriskThreads CONFIG REQUIRED)
#   target_link_libraries(app PRIVATE brisk::framework)
#
#   c++ -std=c++20 app.cpp $(pkg-config --cflags --libs BriskThreads)
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# brisk_install_library(<target>)
#
# For a library whose public headers live in include/brisk/<target>/ of its
# own source directory. Its file carries the package's prefix (brisk_<target>)
# so that it cannot clash with another project's lib<target> in a shared lib
# directory; the exported target is still brisk::<target>. As a shared library
# its soname changes with every minor release below 1.0. With BRISK_INSTALL the
# library and its headers install, and the library joins the exported targets.
function(brisk_install_library TARGET)
  set_target_properties(${TARGET} PROPERTIES OUTPUT_NAME brisk_${TARGET}
    VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
  if(NOT BRISK_INSTALL)
    return()
  endif()
  get_target_property(source_dir ${TARGET} SOURCE_DIR)
  install(TARGETS ${TARGET} EXPORT BriskThreadsTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(DIRECTORY ${source_dir}/include/brisk/${TARGET} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/brisk
    FILES_MATCHING PATTERN "*.h")
endfunction()

# brisk_install_package(): the config package and the pkg-config module for
# the libraries that brisk_install_library has exported. Called once, after
# them, and only with BRISK_INSTALL.
function(brisk_install_package)
  set(cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/BriskThreads)

  install(EXPORT BriskThreadsTargets
    NAMESPACE brisk::
    FILE BriskThreadsTargets.cmake
    DESTINATION ${cmake_dir})

  configure_package_config_file(
    ${PROJECT_SOURCE_DIR}/cmake/BriskThreadsConfig.cmake.in
    ${PROJECT_BINARY_DIR}/BriskThreadsConfig.cmake
    INSTALL_DESTINATION ${cmake_dir})
  # Below 1.0 a minor release may change the interface, so only the same minor
  # version satisfies a request.
  write_basic_package_version_file(
    ${PROJECT_BINARY_DIR}/BriskThreadsConfigVersion.cmake
    VERSION ${PROJECT_VERSION}
    COMPATIBILITY SameMinorVersion)
  install(FILES
    ${PROJECT_BINARY_DIR}/BriskThreadsConfig.cmake
    ${PROJECT_BINARY_DIR}/BriskThreadsConfigVersion.cmake
    DESTINATION ${cmake_dir})

  # The pkg-config file finds its prefix from its own place (${pcfiledir}), so
  # the tree still works after `cmake --install --prefix <elsewhere>`.
  set(pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
    message(FATAL_ERROR "BriskThreads installs with relative CMAKE_INSTALL_LIBDIR and CMAKE_INSTALL_INCLUDEDIR")
  endif()
  file(RELATIVE_PATH BRISK_PC_TO_PREFIX /prefix/${pc_dir} /prefix)
  string(REGEX REPLACE "/$" "" BRISK_PC_TO_PREFIX "${BRISK_PC_TO_PREFIX}")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/BriskThreads.pc.in
    ${PROJECT_BINARY_DIR}/BriskThreads.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/BriskThreads.pc DESTINATION ${pc_dir})
endfunction()
