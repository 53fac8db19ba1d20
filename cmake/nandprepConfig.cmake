# SPDX-FileCopyrightText: 2026 the nandprep developers
# SPDX-License-Identifier: MIT
# find_package(nandprep CONFIG): the installed programs as nandprep::nandprep and
# nandprep::nandprep_info, the names an embedding project uses too, and nandprep_add_image().
include("${CMAKE_CURRENT_LIST_DIR}/nandprepTargets.cmake")
include("${CMAKE_CURRENT_LIST_DIR}/nandprepImage.cmake")
