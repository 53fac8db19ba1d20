# SPDX-FileCopyrightText: 2026 the nandprep developers
# SPDX-License-Identifier: MIT
# nandprep_add_image(NAME INPUT prog.img OUTPUT out.img [DEPENDS file-or-target...]): the
# target NAME, part of ALL, converts INPUT into OUTPUT with nandprep::nandprep at build time.
# It runs again when INPUT, the nandprep program or one of DEPENDS is newer than OUTPUT, and
# only then. A refused image fails the build and leaves the older OUTPUT as it was (nandprep
# writes it whole or not at all), so the next build tries again rather than passing.
# A relative INPUT is read as add_custom_command reads a DEPENDS (the current source folder
# where it is there, else the current binary folder), a relative OUTPUT in the binary folder,
# whose folders the rule makes. A path of INPUT, OUTPUT or DEPENDS that holds a character the
# generator cannot carry in a rule is refused at configure time, saying which and why.
include_guard(GLOBAL)

# nandprep_rule_path(VARIABLE PATH SOURCE BINARY): PATH made absolute as add_custom_command
# reads a DEPENDS, in the folder SOURCE where it is there, else in BINARY. Joined by hand:
# IS_ABSOLUTE takes "~a/prog.img" for a home folder's, and get_filename_component takes
# "a:b/prog.img" for a Windows drive's path and leaves it relative.
function(nandprep_rule_path variable path source binary)
  if((CMAKE_HOST_WIN32 AND NOT IS_ABSOLUTE "${path}") OR (NOT CMAKE_HOST_WIN32 AND NOT path MATCHES "^/"))
    if(EXISTS "${source}/${path}")
      set(path "${source}/${path}")
    else()
      set(path "${binary}/${path}")
    endif()
  endif()
  get_filename_component(path "${path}" ABSOLUTE)
  set(${variable} "${path}" PARENT_SCOPE)
endfunction()

# nandprep_refuse_unbuildable(NAME WHAT PATH): a configure error where PATH holds a character
# that the rule cannot carry under this generator, named with the reason. Each was tried
# under Makefiles and Ninja, with CMake 3.18, 3.25 and 3.31: CMake, make, ninja or the shell
# reads it as something else, or the rule never sees the file change (tests/image-helper-paths).
# What CMake refuses in a rule's OUTPUT is refused in every path, since INPUT and DEPENDS are
# most often another rule's OUTPUT.
function(nandprep_refuse_unbuildable name what path)
  string(ASCII 9 tab)
  string(ASCII 13 carriage_return)
  set(why "")
  if(path MATCHES ";")
    set(why "a ';', which CMake reads as a list's break")
  elseif(path MATCHES "\n")
    set(why "a line break, which ends a line of the build's files")
  elseif(path MATCHES "${tab}")
    set(why "a tab, which neither make nor ninja carries in a rule's paths")
  elseif(path MATCHES "${carriage_return}")
    set(why "a carriage return, which ninja reads as a line's end, and CMake 3.31's Makefiles cannot carry")
  elseif(path MATCHES "\\\\")
    set(why "a '\\', which CMake reads as a folder separator")
  elseif(path MATCHES "\\$<")
    set(why "'$<', which CMake reads as a generator expression")
  elseif(path MATCHES "\\$\\(")
    set(why "'$(', which make reads as a variable and the shell as a command")
  elseif(path MATCHES "[#<>]")
    set(why "a '${CMAKE_MATCH_0}', which CMake refuses in a rule's OUTPUT")
  elseif(path MATCHES "[|]")
    set(why "a '|', which make and ninja read as the start of order-only dependencies")
  elseif(path MATCHES "[?[]")
    set(why "a '${CMAKE_MATCH_0}', which the shell that runs the rule expands as a wildcard")
  elseif(path MATCHES "{[^}]*(,|[.][.])[^}]*}")
    set(why "braces around a ',' or '..', which a bash that runs the rule expands into several words")
  elseif(path MATCHES "[*]" AND CMAKE_GENERATOR MATCHES "Makefiles")
    set(why "a '*', which make expands as a wildcard")
  elseif(path MATCHES "%" AND CMAKE_GENERATOR MATCHES "Makefiles")
    set(why "a '%', which make reads as a pattern's stem: the image would not be converted again when its input changes")
  elseif(path MATCHES ":" AND CMAKE_GENERATOR MATCHES "Makefiles")
    set(why "a ':', which make reads as the end of a rule's targets")
  endif()
  if(why)
    message(FATAL_ERROR "nandprep_add_image(${name}): ${what} '${path}' holds ${why}; "
      "the ${CMAKE_GENERATOR} generator cannot carry it in a build rule: give paths without it")
  endif()
endfunction()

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
  nandprep_rule_path(input "${image_INPUT}" "${CMAKE_CURRENT_SOURCE_DIR}" "${CMAKE_CURRENT_BINARY_DIR}")
  nandprep_rule_path(output "${image_OUTPUT}" "${CMAKE_CURRENT_BINARY_DIR}" "${CMAKE_CURRENT_BINARY_DIR}")
  # Reached through a link to a folder, OUTPUT may be INPUT by another name.
  foreach(path input output)
    get_filename_component(folder "${${path}}" DIRECTORY)
    get_filename_component(folder "${folder}" REALPATH)
    get_filename_component(file "${${path}}" NAME)
    set(real_${path} "${folder}/${file}")
  endforeach()
  if(real_input STREQUAL real_output)
    message(FATAL_ERROR "nandprep_add_image(${name}): INPUT and OUTPUT are one file, '${real_input}': "
      "a build cannot convert an image that the build itself replaces")
  endif()
  # Each absolute path, then as given, for the '\' the absolute one has turned into '/'.
  nandprep_refuse_unbuildable(${name} INPUT "${input}")
  nandprep_refuse_unbuildable(${name} OUTPUT "${output}")
  nandprep_refuse_unbuildable(${name} INPUT "${image_INPUT}")
  nandprep_refuse_unbuildable(${name} OUTPUT "${image_OUTPUT}")
  # A DEPENDS entry that is a file's path, not a target's name (a name a target may have, that
  # names no file in the source folder: the target may be made after this call).
  set(dependencies "")
  foreach(entry IN LISTS image_DEPENDS)
    if(NOT TARGET "${entry}" AND (NOT entry MATCHES "^[A-Za-z0-9_.+-]+(::[A-Za-z0-9_.+-]+)*$"
        OR EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${entry}"))
      nandprep_rule_path(path "${entry}" "${CMAKE_CURRENT_SOURCE_DIR}" "${CMAKE_CURRENT_BINARY_DIR}")
      nandprep_refuse_unbuildable(${name} DEPENDS "${path}")
      nandprep_refuse_unbuildable(${name} DEPENDS "${entry}")
      set(entry "${path}")
    endif()
    list(APPEND dependencies "${entry}")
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
    DEPENDS "${input}" ${program_dependencies} ${dependencies}
    COMMENT "Preparing ${output_name} for booting from NAND flash"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS "${output}")
endfunction()
