// SPDX-FileCopyrightText: 2026 the nandprep developers
// SPDX-License-Identifier: MIT
// The target found without touching it: symbolic links followed by name, the folder opened
// once, a regular file judged by stat and a permission check, never opened for writing.
#include "output/descriptor_posix.hpp"
#include "output/ways.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// As many symbolic links as the kernel follows before it reports a loop.
constexpr int LINK_HOPS = 40;
// Looks at an output whose name keeps changing before giving up.
constexpr int LOOK_ATTEMPTS = 10;

// Opens the folder part of path, relative to `from`, in place of the folder found before,
// and takes the name after it; false if either cannot be had.
bool enter(int from, const char* path, target& found)
{
    const char* slash = std::strrchr(path, '/');
    const char* name = slash == nullptr ? path : slash + 1;
    const std::size_t name_length = std::strlen(name);
    if (name_length == 0 || name_length >= found.name.size())
        return false; // no name, as in "" or "out/", or one no folder can hold
    char folder_path[PATH_MAX] = ".";
    if (slash != nullptr) {
        const auto length = static_cast<std::size_t>(slash == path ? 1 : slash - path); // "/name": the root
        std::memcpy(folder_path, path, length);
        folder_path[length] = '\0';
    }
    int folder = openat(from, folder_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool syncable = folder >= 0;
    if (folder < 0 && errno == EACCES) // a folder the user may search and write but not list
        folder = openat(from, folder_path, O_PATH | O_DIRECTORY | O_CLOEXEC);
    folder = above_standard_streams(folder);
    if (folder < 0)
        return false;
    if (found.folder >= 0)
        close(found.folder);
    found.folder = folder;
    found.folder_syncable = syncable;
    std::memcpy(found.name.data(), name, name_length + 1);
    return true;
}

// Follows links by name, each relative to its own folder, so that a rename replaces the
// file and the link stays a link. Fills status with what the name finally stands for;
// false on a loop or an error but ENOENT, which leaves `exists` false (a missing file, or a
// dangling link whose target is created).
bool resolve(const char* path, target& found, struct stat& status, bool& exists)
{
    exists = false;
    if (!enter(AT_FDCWD, path, found))
        return false;
    for (int hop = 0; hop <= LINK_HOPS; ++hop) {
        if (fstatat(found.folder, found.name.data(), &status, AT_SYMLINK_NOFOLLOW) != 0)
            return errno == ENOENT;
        if (!S_ISLNK(status.st_mode)) {
            exists = true;
            return true;
        }
        char link[PATH_MAX];
        const ssize_t length = readlinkat(found.folder, found.name.data(), link, sizeof link);
        if (length < 0 || static_cast<std::size_t>(length) >= sizeof link)
            return false;
        link[length] = '\0';
        if (!enter(found.folder, link, found))
            return false;
    }
    return false;
}

// A device, a FIFO, a terminal, or a regular file that no name leads to any more (as
// /dev/stdout on a deleted file): opened for writing as it is.
bool open_direct(int folder, const char* name, target& found)
{
    const int descriptor = above_standard_streams(openat(folder, name, O_WRONLY | O_NOCTTY | O_CLOEXEC));
    if (descriptor < 0)
        return false;
    const bool direct = fstat(descriptor, &found.status) == 0 && !S_ISDIR(found.status.st_mode)
        && !(S_ISREG(found.status.st_mode) && found.status.st_nlink > 0);
    if (!direct) { // swapped for a named file since it was looked at: never written through
        close(descriptor);
        return false;
    }
    found.kind = target_kind::direct;
    found.direct = descriptor;
    return true;
}

// Nothing by that name, as the links read: unless the kernel still finds a file there, through
// a link of /proc such as /dev/stdout to a pipe or to a deleted file.
bool missing_or_nameless(const char* path, target& found, bool& look_again)
{
    struct stat reached {};
    if (stat(path, &reached) != 0) {
        found.kind = target_kind::missing;
        return errno == ENOENT;
    }
    if (S_ISREG(reached.st_mode) && reached.st_nlink > 0) {
        look_again = true; // made meanwhile
        return false;
    }
    return !S_ISDIR(reached.st_mode) && open_direct(AT_FDCWD, path, found);
}

} // namespace

bool find_target(const char* path, target& found)
{
    for (int attempt = 0; attempt < LOOK_ATTEMPTS; ++attempt) {
        bool exists = false;
        if (!resolve(path, found, found.status, exists))
            return false;
        if (exists && S_ISDIR(found.status.st_mode))
            return false;
        if (exists && !S_ISREG(found.status.st_mode))
            return open_direct(found.folder, found.name.data(), found);
        if (exists) {
            found.kind = target_kind::regular;
            return faccessat(found.folder, found.name.data(), W_OK, AT_EACCESS) == 0;
        }
        bool look_again = false;
        const bool writable = missing_or_nameless(path, found, look_again);
        if (!look_again)
            return writable;
    }
    return false;
}
