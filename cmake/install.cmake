# Installation of the library: the shared library with its SONAME link, the
# header, the pkg-config file and a CMake package. The package's
# brevane::brevane target carries only the shared library and its include
# directory; the static layers stay inside the shared library.
include(CMakePackageConfigHelpers)

# The same name for a project that adds this one as a subdirectory.
add_library(brevane::brevane ALIAS brevane)

# The pkg-config file finds the prefix relative to itself, so an installed
# tree can be moved; a distribution's package, whose prefix is fixed, states
# the directories as they are (pkg-config then leaves out the system ones).
option(BREVANE_RELOCATABLE_PC "pkg-config file relative to its own location" ON)
if(BREVANE_RELOCATABLE_PC)
  file(RELATIVE_PATH bv_pc_to_prefix "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
  set(BV_PC_HEAD "# Relative to this file, so the installed tree can be moved.
prefix=\${pcfiledir}/${bv_pc_to_prefix}")
  set(BV_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(BV_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(BV_PC_HEAD "prefix=${CMAKE_INSTALL_PREFIX}")
  set(BV_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(BV_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/brevane.pc.in ${PROJECT_BINARY_DIR}/brevane.pc @ONLY)

install(TARGETS brevane EXPORT brevaneTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/brevane)
install(FILES ${PROJECT_BINARY_DIR}/brevane.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

set(bv_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/brevane)
install(EXPORT brevaneTargets NAMESPACE brevane:: DESTINATION ${bv_cmake_dir})
# With FFmpeg from a private prefix, programs linking the library need the
# linker to find FFmpeg's own dependencies there too.
set(BV_RPATH_LINK_DIR "")
if(BV_PC_EXTRA_LIBS)
  set(BV_RPATH_LINK_DIR "${ffmpeg_libdir}")
endif()
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/brevaneConfig.cmake.in
  ${PROJECT_BINARY_DIR}/brevaneConfig.cmake INSTALL_DESTINATION ${bv_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/brevaneConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/brevaneConfig.cmake
  ${PROJECT_BINARY_DIR}/brevaneConfigVersion.cmake DESTINATION ${bv_cmake_dir})
