// SPDX-FileCopyrightText: 2026 the nandprep developers
// SPDX-License-Identifier: MIT
// Rewriting in place, where the replace is refused: the file first grows to the new length,
// which fails on a full disk before a byte changes; the old bytes are kept, the new ones
// written and committed, the file cut to the new length, and on a failure the old bytes put
// back.
#include "output/descriptor_windows.hpp"
#include "output/ways.hpp"

#include "image/boot_image.hpp"

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>

namespace {

std::array<std::uint8_t, CONVERTED_IMAGE_LIMIT> old_bytes;

int open_in_place(const target& found, bool& readable)
{
    int descriptor = _open(found.path.data(), _O_RDWR | _O_BINARY | _O_NOINHERIT);
    readable = descriptor >= 0;
    if (descriptor < 0 && errno == EACCES)
        descriptor = _open(found.path.data(), _O_WRONLY | _O_BINARY | _O_NOINHERIT);
    return descriptor;
}

bool write_over(int descriptor, std::span<const std::uint8_t> image, long long old_length)
{
    const auto new_length = static_cast<long long>(image.size());
    return _lseeki64(descriptor, 0, SEEK_SET) == 0 && write_whole(descriptor, image)
        && _commit(descriptor) == 0
        && (old_length <= new_length || (_chsize_s(descriptor, new_length) == 0 && _commit(descriptor) == 0));
}

void restore(int descriptor, std::span<const std::uint8_t> old, std::size_t new_length)
{
    const bool restored = _lseeki64(descriptor, 0, SEEK_SET) == 0
        && write_whole(descriptor, old.first(std::min(old.size(), new_length)))
        && _chsize_s(descriptor, static_cast<long long>(old.size())) == 0 && _commit(descriptor) == 0;
    (void)restored; // nothing more can be done, and the run fails anyway
}

bool rewrite_open_file(int descriptor, bool readable, std::span<const std::uint8_t> image)
{
    const long long old_length = _filelengthi64(descriptor);
    const auto new_length = static_cast<long long>(image.size());
    if (old_length < 0 || (new_length > old_length && _chsize_s(descriptor, new_length) != 0))
        return false; // the room for the new bytes is not there: the file is as it was
    const auto length = static_cast<std::size_t>(old_length);
    const bool kept = readable && length <= old_bytes.size()
        && read_whole(descriptor, std::span(old_bytes).first(length));
    if (write_over(descriptor, image, old_length))
        return true;
    if (kept)
        restore(descriptor, std::span(old_bytes).first(length), image.size());
    return false;
}

} // namespace

bool rewrite_write(const target& found, std::span<const std::uint8_t> image)
{
    bool readable = false;
    const int descriptor = open_in_place(found, readable);
    if (descriptor < 0)
        return false;
    const bool written = rewrite_open_file(descriptor, readable, image);
    return _close(descriptor) == 0 && written;
}
