# SPDX-FileCopyrightText: 2026 the nandprep developers
# SPDX-License-Identifier: MIT
# The uninstall target (cmake -DNANDPREP_BUILD=BUILD-FOLDER -P uninstall.cmake): removes
# every file of BUILD-FOLDER/install_manifest.txt, then each folder the installs made
# (install_folders.txt, by cmake/install-folders.cmake) that is then empty, deepest first.
# A folder that was there before, or holds anything else, stays.
set(manifest "${NANDPREP_BUILD}/install_manifest.txt")
set(record "${NANDPREP_BUILD}/install_folders.txt")
if(NOT EXISTS "${manifest}")
  message(FATAL_ERROR "No ${manifest}: nothing was installed from this build folder")
endif()
file(STRINGS "${manifest}" files)
foreach(file IN LISTS files)
  if(EXISTS "${file}" OR IS_SYMLINK "${file}")
    message(STATUS "Removing ${file}")
    file(REMOVE "${file}")
  endif()
endforeach()
# The system's rmdir, which removes a folder only while it is empty, in one step.
if(CMAKE_HOST_WIN32)
  set(rmdir cmd /c rmdir)
else()
  set(rmdir rmdir --)
endif()
if(EXISTS "${record}")
  file(STRINGS "${record}" folders)
  foreach(folder IN LISTS folders)
    file(TO_NATIVE_PATH "${folder}" native)
    if(IS_DIRECTORY "${folder}" AND NOT IS_SYMLINK "${folder}")
      execute_process(COMMAND ${rmdir} "${native}" RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET)
      if(status EQUAL 0)
        message(STATUS "Removing ${folder}/")
      endif()
    endif()
  endforeach()
  file(REMOVE "${record}")
endif()
