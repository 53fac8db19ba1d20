# SPDX-FileCopyrightText: 2026 the nandprep developers
# SPDX-License-Identifier: MIT
# After the tests CTest sums up the skipped ones by reason (tests/skip-summary), so that a run
# without root or strace says why on its last screen, not only in its log. CTest reads
# CTestCustom.cmake in the folder it runs the tests in, runs the command there, and splits it
# on blanks: the script is copied into that folder and named from it, so that no path, a
# blank or a quote in it included, passes through the split.
if(NOT CMAKE_HOST_WIN32)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/skip-summary ${CMAKE_BINARY_DIR}/nandprep-skip-summary COPYONLY)
  file(WRITE ${CMAKE_BINARY_DIR}/CTestCustom.cmake
    "# Written by nandprep's tests/skip-summary.cmake.\nset(CTEST_CUSTOM_POST_TEST \"sh nandprep-skip-summary .\")\n")
endif()
