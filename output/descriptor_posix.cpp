// SPDX-FileCopyrightText: 2026 the nandprep developers
// SPDX-License-Identifier: MIT
#include "output/descriptor_posix.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

// Moves whole buffers through descriptors and keeps those descriptors off the standard streams'
// numbers. The transfer loops cut each call's count off the front of the span, so an empty span
// succeeds without a system call.
int above_standard_streams(int descriptor)
{
    if (descriptor < 0 || descriptor > STDERR_FILENO)
        return descriptor;
    // Takes the lowest free number from 3 up; close-on-exec is asked for here because a duplicate
    // does not inherit it.
    const int moved = fcntl(descriptor, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    close(descriptor);
    return moved;
}

bool write_whole(int descriptor, std::span<const std::uint8_t> bytes, off_t at)
{
    while (!bytes.empty()) {
        const ssize_t written = pwrite(descriptor, bytes.data(), bytes.size(), at);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        bytes = bytes.subspan(static_cast<std::size_t>(written));
        at += written;
    }
    return true;
}

bool write_whole(int descriptor, std::span<const std::uint8_t> bytes)
{
    while (!bytes.empty()) {
        const ssize_t written = write(descriptor, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return true;
}

bool read_whole(int descriptor, std::span<std::uint8_t> bytes, off_t at)
{
    while (!bytes.empty()) {
        const ssize_t got = pread(descriptor, bytes.data(), bytes.size(), at);
        if (got < 0 && errno == EINTR)
            continue;
        // Zero is the end of the file: 100 bytes asked where 60 remain read 60, then 0, and give
        // false with those 60 already in the buffer.
        if (got <= 0)
            return false;
        bytes = bytes.subspan(static_cast<std::size_t>(got));
        at += got;
    }
    return true;
}

bool same_file(const struct stat& one, const struct stat& other)
{
    // An inode number is unique only within its device, so both must match.
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}
