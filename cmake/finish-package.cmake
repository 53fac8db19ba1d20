# SPDX-FileCopyrightText: 2026 the nandprep developers
# SPDX-License-Identifier: MIT
# Run by CPack in its staging folder, as Debian's own package tools would: gzip -9n leaves
# no name or time stamp in the compressed documents, and the compiler's identification in
# the binary's .comment section, which strip keeps, goes too.
file(GLOB_RECURSE documents
  "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/share/man/man1/*.1"
  "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/share/doc/*/changelog")
foreach(document IN LISTS documents)
  execute_process(COMMAND gzip -9nf "${document}" COMMAND_ERROR_IS_FATAL ANY)
endforeach()
file(GLOB_RECURSE programs "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/bin/*")
foreach(program IN LISTS programs)
  execute_process(COMMAND "${CPACK_OBJCOPY_EXECUTABLE}" --remove-section=.comment "${program}"
    COMMAND_ERROR_IS_FATAL ANY)
endforeach()
