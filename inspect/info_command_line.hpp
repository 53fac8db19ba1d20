// SPDX-FileCopyrightText: 2026 the nandprep developers
// SPDX-License-Identifier: MIT
// nandprep-info's front end: the argument scan and the report on each image.
#ifndef NANDPREP_INSPECT_INFO_COMMAND_LINE_HPP
#define NANDPREP_INSPECT_INFO_COMMAND_LINE_HPP

#include <span>

// A check in a build tells these apart: every image boots, one would not, or one was not read.
constexpr int ALL_IMAGES_BOOT_STATUS = 0;
constexpr int IMAGE_WOULD_NOT_BOOT_STATUS = 1;
constexpr int INFO_FAILURE_STATUS = 10;

struct info_command_line {
    std::span<const char* const> images;
    bool quiet = false; // -q: the status alone
    bool error = false; // the line is refused
};

// The name messages begin with: argv[0] as received.
const char* info_program_name(int argc, const char* const argv[]);

// The scan alone: no output, no exit.
info_command_line scan_info_command_line(int argc, const char* const argv[]);

// Returns an accepted line; a refused one is reported and ends the process.
info_command_line parse_info_command_line(int argc, const char* const argv[]);

// Reports every image and returns the exit status.
int run_report(const char* program, const info_command_line& line);

#endif
