# The Debian package: `cpack -G DEB` in the build directory. Its
# dependencies are those of the shared libraries the installed files link,
# as dpkg-shlibdeps (from dpkg-dev) finds them.
if(NOT CMAKE_SOURCE_DIR STREQUAL PROJECT_SOURCE_DIR)
  return() # packaging is the top project's business
endif()
set(CPACK_PACKAGE_NAME brevane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "measure, clean up and master recordings of speech and music")
set(CPACK_PACKAGE_DESCRIPTION
  "The brevane shared library (C interface), its header, pkg-config file and CMake package, and the brevane command.")
set(CPACK_PACKAGE_CONTACT "brevane maintainers <maintainers@invalid>")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
# The package's own library, for the programs in it that link it.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
include(CPack)
