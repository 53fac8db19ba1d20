# SPDX-FileCopyrightText: 2026 the nandprep developers
# SPDX-License-Identifier: MIT
# nandprep_add_image(NAME INPUT prog.img OUTPUT out.img [DEPENDS file-or-target...]): the
# target NAME, part of ALL, converts INPUT into OUTPUT with nandprep::nandprep at build time.
# It runs again when INPUT, the nandprep program or one of DEPENDS is newer than OUTPUT, and
# only then. A refused image fails the build and leaves the older OUTPUT as it was (nandprep
# writes it whole or not at all), so the next build tries again rather than passing.
# A relative INPUT is read as add_custom_command reads a DEPENDS (the current source folder
# where it is there, else the current binary folder), a relative OUTPUT in the binary folder,
# whose folders the rule makes.
include_guard(GLOBAL)

function(nandprep_add_image name)
  cmake_parse_arguments(PARSE_ARGV 1 image "" "INPUT;OUTPUT" "DEPENDS")
  if(image_UNPARSED_ARGUMENTS OR NOT image_INPUT OR NOT image_OUTPUT)
    list(JOIN ARGN " " arguments)
    message(FATAL_ERROR "nandprep_add_image(${name} ${arguments}): wanted "
      "nandprep_add_image(NAME INPUT prog.img OUTPUT out.img [DEPENDS ...])")
  endif()
  if(NOT TARGET nandprep::nandprep)
    message(FATAL_ERROR "nandprep_add_image(${name}): no nandprep::nandprep; call it after "
      "find_package(nandprep CONFIG) or after nandprep's add_subdirectory or FetchContent_MakeAvailable")
  endif()
  if(IS_ABSOLUTE "${image_INPUT}" OR NOT EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${image_INPUT}")
    get_filename_component(input "${image_INPUT}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_BINARY_DIR}")
  else()
    get_filename_component(input "${image_INPUT}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
  get_filename_component(output "${image_OUTPUT}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_BINARY_DIR}")
  if(input STREQUAL output)
    message(FATAL_ERROR "nandprep_add_image(${name}): INPUT and OUTPUT are one file, '${input}': "
      "a build cannot convert an image that the build itself replaces")
  endif()
  # CMake reads a ';' as a list's break, and the build tools end a rule at a line's end.
  foreach(path IN ITEMS "${input}" "${output}")
    if(path MATCHES "[;\n]")
      message(FATAL_ERROR "nandprep_add_image(${name}): '${path}' holds a ';' or a line break, "
        "which no build rule can carry: give INPUT and OUTPUT paths without them")
    endif()
  endforeach()

  # The program's own target, which DEPENDS turns into a file dependency on the program too;
  # an imported one (installed, or built for the host) by its file and what builds it.
  get_target_property(program nandprep::nandprep ALIASED_TARGET)
  if(NOT program)
    set(program nandprep::nandprep)
  endif()
  get_target_property(imported ${program} IMPORTED)
  set(program_dependencies ${program})
  if(imported)
    set(program_dependencies "$<TARGET_FILE:${program}>")
    get_target_property(built_by ${program} NANDPREP_BUILT_BY)
    if(built_by)
      list(APPEND program_dependencies ${built_by})
    endif()
  endif()

  get_filename_component(output_name "${output}" NAME)
  get_filename_component(output_folder "${output}" DIRECTORY)
  # Ninja makes an output's folder, make does not.
  add_custom_command(OUTPUT "${output}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${output_folder}"
    COMMAND "$<TARGET_FILE:${program}>" "${input}" "${output}"
    DEPENDS "${input}" ${program_dependencies} ${image_DEPENDS}
    COMMENT "Preparing ${output_name} for booting from NAND flash"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS "${output}")
endfunction()
