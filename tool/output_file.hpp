// SPDX-FileCopyrightText: 2026 the nandprep developers
// SPDX-License-Identifier: MIT
// The output's whole life. A regular file is never opened for writing: the image goes into
// a new file beside it, which is renamed over it only once every byte is written, so the
// output holds the old image or the whole new one. A device or a pipe is written directly.
#ifndef NANDPREP_TOOL_OUTPUT_FILE_HPP
#define NANDPREP_TOOL_OUTPUT_FILE_HPP

#include <array>
#include <cstddef>
#include <cstdio>

// The longest path the tool resolves or makes, its terminating zero included.
constexpr std::size_t OUTPUT_PATH_SIZE = 4096;

enum class output_kind {
    direct, // a device, a FIFO, a terminal: written as it is, never removed
    replacement, // a new file, renamed over an existing regular file
    creation, // a new file, renamed to a name that did not exist
    rewrite, // a regular file in a folder the user may not write: emptied and written
};

struct output_file {
    std::FILE* stream = nullptr; // what the image is written to
    output_kind kind = output_kind::direct;
    // Set by open_output; left unset before, since clearing 8 KiB costs more than the rest.
    std::array<char, OUTPUT_PATH_SIZE> target; // the name replaced, symbolic links followed
    std::array<char, OUTPUT_PATH_SIZE> temporary; // the new file beside it
};

// Opens the output named by path; false, with nothing created or changed, if it cannot be.
bool open_output(const char* path, output_file& output);
// Makes what was written the output; false if any byte or the rename may not have held.
bool commit_output(output_file& output);
// After a failure: the new file is removed, a rewritten file emptied; the target is kept.
void abandon_output(output_file& output);

// Flushes a written stream, and syncs it to the disk when asked; true if every byte got
// there. A short fwrite can leave fflush and fclose reporting success: the error flag counts.
bool flush_stream(std::FILE* stream, bool sync);

#endif
