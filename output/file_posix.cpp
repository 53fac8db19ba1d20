// SPDX-FileCopyrightText: 2026 the nandprep developers
// SPDX-License-Identifier: MIT
#include "output/file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

namespace {

// One call's worth of bytes at a time until all are done: call(data, count, offset) is
// pwrite, pread or write, which may do less than asked or be interrupted.
template <class Byte, class Call>
bool whole(std::span<Byte> bytes, std::size_t at, Call call)
{
    while (!bytes.empty()) {
        const ssize_t done = call(bytes.data(), bytes.size(), static_cast<off_t>(at));
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
            return false;
        bytes = bytes.subspan(static_cast<std::size_t>(done));
        at += static_cast<std::size_t>(done);
    }
    return true;
}

} // namespace

int above_standard_streams(int descriptor)
{
    if (descriptor < 0 || descriptor > STDERR_FILENO)
        return descriptor;
    const int moved = fcntl(descriptor, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    close(descriptor);
    return moved;
}

bool write_at(int descriptor, std::span<const std::uint8_t> bytes, std::size_t at)
{
    return whole(bytes, at, [=](const std::uint8_t* data, std::size_t count, off_t offset) {
        return pwrite(descriptor, data, count, offset);
    });
}

bool read_at(int descriptor, std::span<std::uint8_t> bytes, std::size_t at)
{
    return whole(bytes, at, [=](std::uint8_t* data, std::size_t count, off_t offset) {
        return pread(descriptor, data, count, offset);
    });
}

bool write_here(int descriptor, std::span<const std::uint8_t> bytes)
{
    return whole(bytes, 0, [=](const std::uint8_t* data, std::size_t count, off_t) {
        return write(descriptor, data, count);
    });
}

bool sync_file(int descriptor)
{
    return fsync(descriptor) == 0;
}

bool cut(int descriptor, std::size_t length)
{
    return ftruncate(descriptor, static_cast<off_t>(length)) == 0;
}

bool close_file(int descriptor)
{
    return close(descriptor) == 0;
}

bool within_file_size_limit(std::size_t length)
{
    rlimit limit{};
    return getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY
        || length <= limit.rlim_cur;
}

// O_NONBLOCK: a FIFO put in the file's place does not hold the run; fstat then refuses it.
int open_in_place(const target& found, bool& readable)
{
    constexpr int FLAGS = O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
    int descriptor = openat(found.folder, found.name.data(), O_RDWR | FLAGS);
    readable = descriptor >= 0;
    if (descriptor < 0 && errno == EACCES)
        descriptor = openat(found.folder, found.name.data(), O_WRONLY | FLAGS);
    return above_standard_streams(descriptor);
}

bool lock_whole(int descriptor)
{
    int locked = -1;
    do
        locked = flock(descriptor, LOCK_EX);
    while (locked != 0 && errno == EINTR);
    return locked == 0;
}

bool still_judged(int descriptor, const target& found, std::size_t& length)
{
    struct stat now {};
    if (fstat(descriptor, &now) != 0 || !S_ISREG(now.st_mode) || now.st_dev != found.status.st_dev
        || now.st_ino != found.status.st_ino)
        return false;
    length = static_cast<std::size_t>(now.st_size);
    return true;
}

// Not posix_fallocate, which writes zeros where a filesystem cannot reserve; such a
// filesystem is written unreserved, the old bytes kept.
bool reserve(int descriptor, std::size_t length)
{
    return fallocate(descriptor, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(length)) == 0
        || errno == EOPNOTSUPP;
}

bool creation_refused(int error)
{
    switch (error) {
    case EACCES: case EPERM: case EROFS: case ENOSPC: case EDQUOT: case ENAMETOOLONG:
    case EINVAL: case EMLINK: case EOPNOTSUPP: case ENOENT:
        return true;
    default:
        return false;
    }
}
