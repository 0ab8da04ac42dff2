# The version header <brisk/Version.h>, made from the project's version, so
# that a program can tell at compile time which release it is built against.
# It belongs to brisk::rtl (and so to brisk::framework), in the build tree as
# in the installed package.
set(BRISK_GENERATED_INCLUDE_DIR ${PROJECT_BINARY_DIR}/generated/include)
configure_file(${CMAKE_CURRENT_LIST_DIR}/Version.h.in
  ${BRISK_GENERATED_INCLUDE_DIR}/brisk/Version.h @ONLY)

if(BRISK_INSTALL)
  include(GNUInstallDirs)
  install(FILES ${BRISK_GENERATED_INCLUDE_DIR}/brisk/Version.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/brisk)
endif()
