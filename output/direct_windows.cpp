// SPDX-FileCopyrightText: 2026 the nandprep developers
// SPDX-License-Identifier: MIT
// Writing directly: a device such as NUL or a pipe takes the image as it is.
#include "output/file.hpp"
#include "output/ways.hpp"

bool direct_write(const target& found, std::span<const std::uint8_t> image)
{
    const bool written = write_here(found.descriptor, image);
    return close_file(found.descriptor) && written;
}
