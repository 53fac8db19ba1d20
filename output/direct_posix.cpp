// SPDX-FileCopyrightText: 2026 the nandprep developers
// SPDX-License-Identifier: MIT
// Writing directly: a device, a FIFO, a terminal or a file with no name left takes the image
// as it is; a block device too small for it is refused before a byte is written.
#include "output/file.hpp"
#include "output/ways.hpp"

#include "output/capabilities.hpp"

#include <unistd.h>

#include <cstdint>

#if NANDPREP_HAVE_BLKGETSIZE64
#include <linux/fs.h>
#include <sys/ioctl.h>
#elif NANDPREP_HAVE_DIOCGMEDIASIZE || NANDPREP_HAVE_DKIOCGETBLOCKCOUNT
#include <sys/disk.h>
#include <sys/ioctl.h>
#endif

namespace {

// The host's own word for a disk's size; else the end a seek finds, which Linux gives for a
// block device. A size that cannot be told is no room.
bool device_size(int descriptor, std::uint64_t& size)
{
#if NANDPREP_HAVE_BLKGETSIZE64
    return ioctl(descriptor, BLKGETSIZE64, &size) == 0;
#elif NANDPREP_HAVE_DIOCGMEDIASIZE
    off_t bytes = 0;
    const bool told = ioctl(descriptor, DIOCGMEDIASIZE, &bytes) == 0;
    size = static_cast<std::uint64_t>(bytes);
    return told;
#elif NANDPREP_HAVE_DKIOCGETBLOCKCOUNT
    std::uint64_t blocks = 0;
    std::uint32_t block_size = 0;
    const bool told = ioctl(descriptor, DKIOCGETBLOCKCOUNT, &blocks) == 0
        && ioctl(descriptor, DKIOCGETBLOCKSIZE, &block_size) == 0;
    size = blocks * block_size;
    return told;
#else
    const off_t end = lseek(descriptor, 0, SEEK_END);
    size = end > 0 ? static_cast<std::uint64_t>(end) : 0;
    return end > 0 && lseek(descriptor, 0, SEEK_SET) == 0;
#endif
}

bool fits(int descriptor, const struct stat& status, std::size_t length)
{
    std::uint64_t size = 0;
    return !S_ISBLK(status.st_mode) || (device_size(descriptor, size) && size >= length);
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
