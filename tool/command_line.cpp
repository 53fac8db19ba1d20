// SPDX-FileCopyrightText: 2026 the nandprep developers
// SPDX-License-Identifier: MIT
#include "tool/nandprep.hpp"

#include <cstdio>
#include <cstdlib>

namespace {

// Scans the option group at argv[index]; returns the index of the last argument it used,
// which is the next one when that is -c's value.
int scan_option_group(int argc, const char* const argv[], int index, command_line& line)
{
    for (const char* letter = argv[index] + 1; *letter != '\0'; ++letter) {
        if (*letter != 'c') {
            line.error = true; // and on: a later c still takes its value
            continue;
        }
        if (letter[1] != '\0') {
            line.option_value = letter + 1;
            return index;
        }
        if (index + 1 < argc) {
            line.option_value = argv[index + 1];
            return index + 1;
        }
        return index; // a trailing -c without a value is allowed
    }
    return index;
}

void take_file_name(const char* name, command_line& line)
{
    if (line.input_path == nullptr) {
        line.input_path = name;
    } else if (line.output_path == nullptr) {
        line.output_path = name;
    } else {
        ++line.surplus_file_names;
        line.error = true;
    }
}

} // namespace

const char* program_name(int argc, const char* const argv[])
{
    return argc > 0 ? argv[0] : "nandprep";
}

// Every argument that begins with '-' is an option group: there is no "--" to end them.
command_line scan_command_line(int argc, const char* const argv[])
{
    command_line line;
    for (int index = 1; index < argc; ++index) {
        if (argv[index][0] == '-')
            index = scan_option_group(argc, argv, index, line);
        else
            take_file_name(argv[index], line);
    }
    if (line.input_path == nullptr || line.output_path == nullptr)
        line.error = true;
    return line;
}

command_line parse_command_line(int argc, const char* const argv[])
{
    const command_line line = scan_command_line(argc, argv);
    for (int surplus = 0; surplus < line.surplus_file_names; ++surplus)
        std::fputs("Too many filenames\n", stderr);
    if (line.error) {
        std::fprintf(stderr, "Usage: %s <prog.img> <out.img>\n", program_name(argc, argv));
        std::exit(FAILURE_EXIT_STATUS);
    }
    return line;
}
