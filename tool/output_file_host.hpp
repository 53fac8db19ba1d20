// SPDX-FileCopyrightText: 2026 the nandprep developers
// SPDX-License-Identifier: MIT
// What each host's half of the output (output_file_posix.cpp, output_file_windows.cpp)
// gives the steps that both share (output_file.cpp).
#ifndef NANDPREP_TOOL_OUTPUT_FILE_HOST_HPP
#define NANDPREP_TOOL_OUTPUT_FILE_HOST_HPP

#include "tool/output_file.hpp"

#include <cstdio>

// Syncs what was flushed to the disk; true once it is there.
bool sync_to_disk(std::FILE* stream);
// Renames the new file over the target, or to the name that did not exist.
bool move_into_place(const output_file& output);
// Closes a rewritten file and then empties it: closing may still write what is buffered.
void close_emptied(std::FILE* stream);
// Lets through the signals held while a new file exists (none are held on Windows).
void release_ending_signals();

#endif
