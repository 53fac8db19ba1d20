# SPDX-FileCopyrightText: 2026 the nandprep developers
# SPDX-License-Identifier: MIT
# The Debian package, made by `cpack -G DEB` in the build tree.
set(CPACK_PACKAGE_NAME nandprep)
set(CPACK_PACKAGE_VENDOR "the nandprep developers")
# Whoever builds and ships the package is its maintainer: set this to "Name <address>". The
# default names the project, at an address in a domain reserved for examples.
set(NANDPREP_PACKAGE_CONTACT "the nandprep developers <maintainer-not-set@nandprep.example>" CACHE STRING
  "The Debian package's Maintainer field")
set(CPACK_PACKAGE_CONTACT "${NANDPREP_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "tool to prepare program images for booting from NAND flash")
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "nandprep checks the 16-byte header of a program image for booting from NAND"
  "flash. It copies an image of up to one 512-byte block unchanged, and inserts a"
  "fixed 112-byte chain loader after the header of a longer one, setting the"
  "header's block count. Firmware builds call it from Makefiles: it reports every"
  "failure with one line on standard error and exit status 10."
  "."
  "nandprep-info tells whether an image will boot as it is, before it is flashed,"
  "and finds an image that was converted twice.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_OBJCOPY_EXECUTABLE ${CMAKE_OBJCOPY})
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/finish-package.cmake)
include(CPack)
