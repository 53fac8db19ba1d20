// SPDX-FileCopyrightText: 2026 the nandprep developers
// SPDX-License-Identifier: MIT
// nandprep's shared names: its exit statuses, its command line and the one conversion run.
#ifndef NANDPREP_TOOL_NANDPREP_HPP
#define NANDPREP_TOOL_NANDPREP_HPP

constexpr int SUCCESS_EXIT_STATUS = 0;
// Build scripts tell every failure by this status, whatever its cause.
constexpr int FAILURE_EXIT_STATUS = 10;

struct command_line {
    const char* input_path = nullptr;
    const char* output_path = nullptr;
    const char* option_value = nullptr; // -c's value: accepted, and used for nothing
    int surplus_file_names = 0;
    bool error = false; // the line is refused
};

// The name messages begin with: argv[0] as received.
const char* program_name(int argc, const char* const argv[]);

// The scan alone: no output, no exit.
command_line scan_command_line(int argc, const char* const argv[]);

// Returns an accepted line; a refused one is reported and ends the process.
command_line parse_command_line(int argc, const char* const argv[]);

// Returns the exit status after a conversion; a failure is reported and ends the process.
int run_conversion(const char* program, const command_line& paths);

#endif
