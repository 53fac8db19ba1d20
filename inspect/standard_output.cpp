// SPDX-FileCopyrightText: 2026 the nandprep developers
// SPDX-License-Identifier: MIT
#include "inspect/nandprep_info.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

// A write that failed while a long line was printed leaves the stream's error set and errno
// its reason, and a later flush may then succeed on nothing: both are looked at.
bool standard_output_written(const char* program)
{
    if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0)
        return true;
    const int error = errno;
    std::fprintf(stderr, "%s: Could not write to standard output: %s\n", program, std::strerror(error));
    return false;
}
