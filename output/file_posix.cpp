// SPDX-FileCopyrightText: 2026 the nandprep developers
// SPDX-License-Identifier: MIT
// POSIX's file steps, and what a POSIX host tells of a folder, of its /proc and of a name.
#include "output/file.hpp"

#include "output/capabilities.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#if NANDPREP_HAVE_FS_IOC_GETFLAGS
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif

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

// macOS's fsync stops at the drive's cache; F_FULLFSYNC, where a filesystem takes it, does not.
bool sync_file(int descriptor)
{
#if NANDPREP_HAVE_F_FULLFSYNC
    if (fcntl(descriptor, F_FULLFSYNC) == 0)
        return true;
    if (errno != ENOTSUP && errno != EINVAL && errno != ENOTTY)
        return false; // the disk failed, not a filesystem without the call
#endif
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

// flock where the host has it, as flock(1) and other tools take it; else POSIX's record lock
// over the whole file, which the one descriptor the run holds keeps as long.
bool lock_whole(int descriptor)
{
    int locked = -1;
    do {
#if NANDPREP_HAVE_FLOCK
        locked = flock(descriptor, LOCK_EX);
#else
        struct flock whole_file {};
        whole_file.l_type = F_WRLCK;
        whole_file.l_whence = SEEK_SET;
        locked = fcntl(descriptor, F_SETLKW, &whole_file);
#endif
    } while (locked != 0 && errno == EINTR);
    return locked == 0;
}

bool still_judged(int descriptor, const target& found, std::size_t* length)
{
    struct stat now {};
    if (fstat(descriptor, &now) != 0 || !S_ISREG(now.st_mode) || now.st_dev != found.status.st_dev
        || now.st_ino != found.status.st_ino)
        return false;
    if (length != nullptr)
        *length = static_cast<std::size_t>(now.st_size);
    return true;
}

// Not posix_fallocate, which writes zeros where a filesystem cannot reserve and changes the
// length; such a filesystem, or a host without a way, is written unreserved, the old bytes kept.
bool reserve(int descriptor, std::size_t length)
{
#if NANDPREP_HAVE_FALLOCATE
    return fallocate(descriptor, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(length)) == 0
        || errno == EOPNOTSUPP;
#elif NANDPREP_HAVE_F_PREALLOCATE
    struct stat now {};
    if (fstat(descriptor, &now) != 0)
        return false;
    if (length <= static_cast<std::size_t>(now.st_size))
        return true;
    fstore_t room = {F_ALLOCATEALL, F_PEOFPOSMODE, 0, static_cast<off_t>(length) - now.st_size, 0};
    return fcntl(descriptor, F_PREALLOCATE, &room) != -1 || errno == ENOTSUP;
#else
    (void)descriptor;
    (void)length;
    return true;
#endif
}

bool keep_set_id_bits(int descriptor, const target& found)
{
    const mode_t mode = found.status.st_mode & 07777;
    if ((mode & (S_ISUID | S_ISGID)) == 0)
        return true;
    // EPERM: another user's file, whose bits the kernel clears at any write of that user's.
    return fchmod(descriptor, mode) == 0 || errno == EPERM;
}

bool rename_refused(int error)
{
    // EBUSY: the target is a mount point, such as a file bind-mounted into a container.
    // EXDEV: it is on another mount. EPERM, EACCES: a sticky folder and another's file.
    return error == EBUSY || error == EXDEV || error == EPERM || error == EACCES;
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

// statx tells it also for a folder opened only to search it, which the ioctl cannot read.
append_only folder_append_only(int folder)
{
#if NANDPREP_HAVE_STATX_APPEND
    struct statx attributes {};
    if (statx(folder, "", AT_EMPTY_PATH, 0, &attributes) == 0 && (attributes.stx_attributes_mask & STATX_ATTR_APPEND) != 0)
        return (attributes.stx_attributes & STATX_ATTR_APPEND) != 0 ? append_only::yes : append_only::no;
#endif
#if NANDPREP_HAVE_FS_IOC_GETFLAGS
    int flags = 0;
    if (ioctl(folder, FS_IOC_GETFLAGS, &flags) == 0)
        return (flags & FS_APPEND_FL) != 0 ? append_only::yes : append_only::no;
    if (errno == ENOTTY || errno == EOPNOTSUPP || errno == EINVAL)
        return append_only::no; // a filesystem without file flags
#endif
#if NANDPREP_HAVE_ST_FLAGS
    struct stat status {};
    if (fstat(folder, &status) == 0)
        return (status.st_flags & (UF_APPEND | SF_APPEND)) != 0 ? append_only::yes : append_only::no;
#endif
    (void)folder;
    return append_only::unknown;
}

bool proc_reachable()
{
    static int reachable = -1; // looked at once; not a static bool, whose guard needs the C++ runtime
    if (reachable < 0)
        reachable = NANDPREP_HAVE_PROC && faccessat(AT_FDCWD, "/proc/self/fd", X_OK, 0) == 0 ? 1 : 0;
    return reachable == 1;
}

bool name_synced(const target& found, int on_it)
{
#if NANDPREP_HAVE_SYNCFS
    return found.folder_syncable ? sync_file(found.folder) : syncfs(on_it) == 0;
#else
    (void)on_it;
    return found.folder_syncable && sync_file(found.folder); // replaceable() refused the rest
#endif
}
