// SPDX-FileCopyrightText: 2026 the nandprep developers
// SPDX-License-Identifier: MIT
// Writing directly: a device, a FIFO, a terminal or a file with no name left takes the image
// as it is; a block device too small for it is refused before a byte is written.
#include "output/file.hpp"
#include "output/ways.hpp"

#include <linux/fs.h>
#include <sys/ioctl.h>

#include <cstdint>

namespace {

bool fits(int descriptor, const struct stat& status, std::size_t length)
{
    std::uint64_t size = 0;
    return !S_ISBLK(status.st_mode) || (ioctl(descriptor, BLKGETSIZE64, &size) == 0 && size >= length);
}

// A disk or a file keeps what it is given; a pipe or a terminal has nothing to sync.
bool kept(int descriptor, const struct stat& status, std::size_t length)
{
    if (S_ISREG(status.st_mode))
        return cut(descriptor, length) && sync_file(descriptor);
    return !S_ISBLK(status.st_mode) || sync_file(descriptor);
}

} // namespace

bool direct_write(const target& found, std::span<const std::uint8_t> image)
{
    const bool written = fits(found.descriptor, found.status, image.size())
        && write_here(found.descriptor, image) && kept(found.descriptor, found.status, image.size());
    return close_file(found.descriptor) && written;
}
