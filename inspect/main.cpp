// SPDX-FileCopyrightText: 2026 the nandprep developers
// SPDX-License-Identifier: MIT
#include "inspect/nandprep_info.hpp"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#endif

#include <csignal>

int main(int argc, char* argv[])
{
#ifdef _WIN32
    _setmode(_fileno(stdout), _O_BINARY); // each line ends in \n alone, as on every host
    _setmode(_fileno(stderr), _O_BINARY);
#endif
    // A reader gone away, or a file size limit, fails the write, which is reported.
#ifdef SIGPIPE
    std::signal(SIGPIPE, SIG_IGN);
#endif
#ifdef SIGXFSZ
    std::signal(SIGXFSZ, SIG_IGN);
#endif
    const info_command_line line = parse_info_command_line(argc, argv);
    return run_report(info_program_name(argc, argv), line);
}
