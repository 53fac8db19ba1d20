// SPDX-FileCopyrightText: 2026 the nandprep developers
// SPDX-License-Identifier: MIT
#include "output/descriptor_windows.hpp"

#include <io.h>

#include <algorithm>
#include <climits>

namespace {

// _write and _read take an unsigned int count.
constexpr std::size_t LARGEST_CALL = INT_MAX;

} // namespace

// Moves whole buffers through C runtime descriptors and finds where the name starts in a path.
// Each transfer loop drops the finished bytes from the front of the span while the descriptor's
// own position advances, so no offset is passed.
bool write_whole(int descriptor, std::span<const std::uint8_t> bytes)
{
    while (!bytes.empty()) {
        const auto count = static_cast<unsigned int>(std::min(bytes.size(), LARGEST_CALL));
        const int written = _write(descriptor, bytes.data(), count);
        if (written <= 0)
            return false;
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return true;
}

bool read_whole(int descriptor, std::span<std::uint8_t> bytes)
{
    while (!bytes.empty()) {
        const auto count = static_cast<unsigned int>(std::min(bytes.size(), LARGEST_CALL));
        const int got = _read(descriptor, bytes.data(), count);
        // Zero is the end of the file: too few bytes to fill the span is a failure.
        if (got <= 0)
            return false;
        bytes = bytes.subspan(static_cast<std::size_t>(got));
    }
    return true;
}

std::size_t name_offset(const char* path)
{
    std::size_t offset = 0;
    for (std::size_t at = 0; path[at] != '\0'; ++at) {
        // The last separator wins: C:\a.img gives 2, then 3; a path without one keeps 0.
        if (path[at] == '/' || path[at] == '\\' || path[at] == ':')
            offset = at + 1;
    }
    return offset;
}
