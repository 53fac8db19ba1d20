// SPDX-FileCopyrightText: 2026 the nandprep developers
// SPDX-License-Identifier: MIT
#include "inspect/info_command_line.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

const char* info_program_name(int argc, const char* const argv[])
{
    return argc > 0 ? argv[0] : "nandprep-info";
}

// Options come first; "--" ends them, and a lone "-" is a file name, not standard input.
info_command_line scan_info_command_line(int argc, const char* const argv[])
{
    info_command_line line;
    int index = 1;
    for (; index < argc && argv[index][0] == '-' && argv[index][1] != '\0'; ++index) {
        if (std::strcmp(argv[index], "--") == 0) {
            ++index;
            break;
        }
        if (std::strcmp(argv[index], "-q") == 0)
            line.quiet = true;
        else
            line.error = true;
    }
    if (index >= argc)
        line.error = true; // no image named
    else
        line.images = std::span(argv + index, static_cast<std::size_t>(argc - index));
    return line;
}

info_command_line parse_info_command_line(int argc, const char* const argv[])
{
    const info_command_line line = scan_info_command_line(argc, argv);
    if (line.error) {
        std::fprintf(stderr, "Usage: %s [-q] <image>...\n", info_program_name(argc, argv));
        std::exit(INFO_FAILURE_STATUS);
    }
    return line;
}
