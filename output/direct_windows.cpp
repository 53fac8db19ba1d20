// SPDX-FileCopyrightText: 2026 the nandprep developers
// SPDX-License-Identifier: MIT
// Writing directly: a device such as NUL or a pipe takes the image as it is.
#include "output/descriptor_windows.hpp"
#include "output/ways.hpp"

#include <io.h>

bool direct_write(const target& found, std::span<const std::uint8_t> image)
{
    const bool written = write_whole(found.direct, image);
    return _close(found.direct) == 0 && written;
}
