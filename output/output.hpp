// SPDX-FileCopyrightText: 2026 the nandprep developers
// SPDX-License-Identifier: MIT
// The output's life, in one of three ways. A regular file is replaced whole by rename: the
// image goes into a new file in the same folder, synced, renamed over the old one, and the
// folder synced. Where the system refuses a step of that, the file is rewritten in place,
// its old bytes kept to put back if the write fails. A device, a FIFO or a file with no name
// left is written directly.
#ifndef NANDPREP_OUTPUT_OUTPUT_HPP
#define NANDPREP_OUTPUT_OUTPUT_HPP

#include <cstdint>
#include <span>

// SIGPIPE and SIGXFSZ fail a write instead of ending the run, for the whole run: blocked
// first thing, a message to a standard error nobody reads ends a refusal with its status too.
void block_write_signals();
// Finds the output and readies its way; false, with nothing made or changed, if it cannot be
// written.
bool open_output(const char* path);
// Writes the whole image and makes it the output, durably; false if it may not have held.
bool write_output(std::span<const std::uint8_t> image);
// After a failure: removes the run's own new file; the output is as it was before the run.
void abandon_output();

#endif
