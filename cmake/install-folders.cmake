# SPDX-FileCopyrightText: 2026 the nandprep developers
# SPDX-License-Identifier: MIT
# Run by cmake --install before it writes: adds to nandprep_folders_record (beside
# install_manifest.txt) each folder of nandprep_destinations, and each above it, that is not
# there yet, so that cmake/uninstall.cmake removes what this install makes and nothing that
# was there before it. The record keeps what earlier installs made, deepest folders first.
set(prefix "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
get_filename_component(prefix "${prefix}" ABSOLUTE)
set(made "")
if(EXISTS "${nandprep_folders_record}")
  file(STRINGS "${nandprep_folders_record}" made)
endif()
foreach(destination IN LISTS nandprep_destinations)
  set(folder "${prefix}/${destination}")
  while(NOT EXISTS "${folder}")
    list(APPEND made "${folder}")
    get_filename_component(folder "${folder}" DIRECTORY)
  endwhile()
endforeach()
list(REMOVE_DUPLICATES made)
# A folder's path sorts after its parent's: the reverse order empties each before its parent.
list(SORT made)
list(REVERSE made)
list(JOIN made "\n" lines)
file(WRITE "${nandprep_folders_record}" "${lines}\n")
