// SPDX-FileCopyrightText: 2026 the nandprep developers
// SPDX-License-Identifier: MIT
#include "tool/nandprep.hpp"

#include "output/output.hpp"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#endif

int main(int argc, char* argv[])
{
    block_write_signals();
#ifdef _WIN32
    _setmode(_fileno(stderr), _O_BINARY); // each message ends in \n alone, as on every host
#endif
    const command_line paths = parse_command_line(argc, argv);
    return run_conversion(program_name(argc, argv), paths);
}
