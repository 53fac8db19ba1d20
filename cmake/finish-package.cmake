# SPDX-FileCopyrightText: 2026 the nandprep developers
# SPDX-License-Identifier: MIT
# Run by CPack in its staging folder, as Debian's own package tools would: gzip -9n leaves
# no name or time stamp in the compressed documents, and the compiler's identification in
# the binary's .comment section, which strip keeps, goes too.
file(GLOB_RECURSE documents
  "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/share/man/man1/*.1"
  "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/share/doc/*/changelog")
# A failed step fails the package (COMMAND_ERROR_IS_FATAL, written out for CMake 3.18).
function(nandprep_run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${ARGN}: ${result}")
  endif()
endfunction()
foreach(document IN LISTS documents)
  nandprep_run(gzip -9nf "${document}")
endforeach()
file(GLOB_RECURSE programs "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/bin/*")
foreach(program IN LISTS programs)
  nandprep_run("${CPACK_OBJCOPY_EXECUTABLE}" --remove-section=.comment "${program}")
endforeach()
