// SPDX-FileCopyrightText: 2026 the nandprep developers
// SPDX-License-Identifier: MIT
// Rewriting in place, where the system refuses a new file or the rename: never leaving the
// file worse than before. The room is reserved first, the old bytes kept, the new ones
// written over them and synced, and only then the file cut to the new length; a failure
// after the first byte changed puts the old bytes back.
#include "output/descriptor_posix.hpp"
#include "output/ways.hpp"

#include "image/boot_image.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

// The old bytes, to put back; an old file longer than any image the tool writes is not kept.
std::array<std::uint8_t, CONVERTED_IMAGE_LIMIT> old_bytes;

// Checked before the file is opened: opening it for writing already copies it up on an
// overlay, and a write past the limit would change the file before it failed.
bool within_file_size_limit(std::size_t length)
{
    rlimit limit{};
    return getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY
        || length <= limit.rlim_cur;
}

// Read and write where the run may; write alone for a write-only file, which then cannot be
// restored. O_NOFOLLOW: a link put in the file's place is never written through.
int open_in_place(const target& found, bool& readable)
{
    constexpr int FLAGS = O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
    int descriptor = openat(found.folder, found.name.data(), O_RDWR | FLAGS);
    readable = descriptor >= 0;
    if (descriptor < 0 && errno == EACCES)
        descriptor = openat(found.folder, found.name.data(), O_WRONLY | FLAGS);
    return above_standard_streams(descriptor);
}

// The room for every new byte, taken before one is written: on a full disk the file is left
// as it was. Not posix_fallocate, which writes zeros where a filesystem cannot reserve; such
// a filesystem is written unreserved, the old bytes kept.
bool reserve(int descriptor, std::size_t length)
{
    return fallocate(descriptor, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(length)) == 0
        || errno == EOPNOTSUPP;
}

void restore(int descriptor, std::span<const std::uint8_t> old, std::size_t new_length)
{
    const bool restored = write_whole(descriptor, old.first(std::min(old.size(), new_length)), 0)
        && ftruncate(descriptor, static_cast<off_t>(old.size())) == 0 && fsync(descriptor) == 0;
    (void)restored; // nothing more can be done, and the run fails anyway
}

bool write_over(int descriptor, std::span<const std::uint8_t> image, std::size_t old_length)
{
    const auto new_length = static_cast<off_t>(image.size());
    return write_whole(descriptor, image, 0) && fsync(descriptor) == 0
        && (old_length <= image.size()
            || (ftruncate(descriptor, new_length) == 0 && fsync(descriptor) == 0));
}

bool rewrite_locked(int descriptor, const target& found, bool readable,
    std::span<const std::uint8_t> image)
{
    struct stat now {};
    if (fstat(descriptor, &now) != 0 || !S_ISREG(now.st_mode) || !same_file(now, found.status))
        return false; // not the file that was judged
    if (!reserve(descriptor, image.size()))
        return false;
    const auto old_length = static_cast<std::size_t>(now.st_size);
    const bool kept = readable && old_length <= old_bytes.size()
        && read_whole(descriptor, std::span(old_bytes).first(old_length), 0);
    if (write_over(descriptor, image, old_length))
        return true;
    if (kept)
        restore(descriptor, std::span(old_bytes).first(old_length), image.size());
    return false;
}

} // namespace

bool rewrite_write(const target& found, std::span<const std::uint8_t> image)
{
    if (!within_file_size_limit(image.size()))
        return false;
    bool readable = false;
    const int descriptor = open_in_place(found, readable);
    if (descriptor < 0)
        return false;
    // Exclusive: two runs rewriting one file never interleave their bytes.
    const bool written = flock(descriptor, LOCK_EX) == 0
        && rewrite_locked(descriptor, found, readable, image);
    return close(descriptor) == 0 && written;
}
