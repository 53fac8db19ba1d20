// SPDX-FileCopyrightText: 2026 the nandprep developers
// SPDX-License-Identifier: MIT
// Replacing by rename: a new file in the target's folder, unnamed (O_TMPFILE) where the
// filesystem allows, the old file's rights carried, every byte written and synced, then a
// hidden name, the rename, and a sync of the folder.
#include "output/descriptor_posix.hpp"
#include "output/ways.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

// What of a file's mode a replacement keeps: the permissions with set-id and sticky bits.
constexpr mode_t PERMISSION_BITS = 07777;
// Unreadable by others until the old file's rights are set; a new output gets the umask's.
constexpr mode_t REPLACEMENT_MODE = 0600;
constexpr mode_t NEW_OUTPUT_MODE = 0666;
// Apart by a prime, the salts of one run's attempts never repeat within the six digits.
constexpr unsigned long SALT_STRIDE = 7919;
// The extended attributes a replacement carries: the access ACL and the user's own.
constexpr const char* ACCESS_ACL = "system.posix_acl_access";
constexpr const char* USER_PREFIX = "user.";
// Room for the old file's attribute names and for each value; more cannot be carried.
constexpr std::size_t ATTRIBUTES_SIZE = 4096;

// "/proc/self/fd/N": a descriptor's own path, with room for any int.
constexpr std::size_t SELF_PATH_SIZE = sizeof "/proc/self/fd/" + sizeof "-2147483648";

int new_file = -1;
bool named = false; // the new file has its hidden name in the folder
std::array<char, NAME_MAX + 1> hidden{};

// Where the folder or the filesystem says no to a new file or a name: the file is then
// rewritten in place. Anything else fails the run.
step refusal(int error)
{
    switch (error) {
    case EACCES: case EPERM: case EROFS: case ENOSPC: case EDQUOT: case ENAMETOOLONG:
    case EINVAL: case EMLINK: case EOPNOTSUPP: case ENOENT:
        return step::refused;
    default:
        return step::failed;
    }
}

// A name made in an append-only folder could never be removed again.
bool append_only(int folder)
{
    int flags = 0;
    return ioctl(folder, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_APPEND_FL) != 0;
}

unsigned long salt_of(int attempt)
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now); // a vDSO call, no system call
    return static_cast<unsigned long>(now.tv_nsec) + SALT_STRIDE * static_cast<unsigned long>(attempt);
}

// The hidden name is made with O_EXCL: no other run's file, and no link planted there, is
// ever written or removed as this run's own.
int make_named(const target& found, mode_t mode)
{
    for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
        if (hidden_name(found.name.data(), salt_of(attempt), hidden) == 0)
            return -1;
        const int descriptor = openat(found.folder, hidden.data(),
            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode);
        if (descriptor >= 0 || errno != EEXIST)
            return above_standard_streams(descriptor);
    }
    return -1;
}

// Unnamed until the image is whole: a kill meanwhile leaves nothing in the folder.
int make_new_file(const target& found, mode_t mode)
{
    const int descriptor = openat(found.folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    if (descriptor >= 0)
        return above_standard_streams(descriptor);
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
        return -1; // EISDIR and EINVAL: a kernel or filesystem without O_TMPFILE
    const int made = make_named(found, mode);
    named = made >= 0;
    return made;
}

// The old file's path through its folder's descriptor, so that it is never opened.
bool old_file_path(const target& found, std::span<char> path)
{
    const int length = std::snprintf(path.data(), path.size(), "/proc/self/fd/%d/%s", found.folder,
        found.name.data());
    return length > 0 && static_cast<std::size_t>(length) < path.size();
}

bool carried(const char* attribute)
{
    return std::strcmp(attribute, ACCESS_ACL) == 0
        || std::strncmp(attribute, USER_PREFIX, std::strlen(USER_PREFIX)) == 0;
}

// The ACL and the user. attributes; refused when one cannot be read or set, since a file
// without its ACL would give its group the ACL mask's rights.
step copy_attributes(int descriptor, const target& found)
{
    static char names[ATTRIBUTES_SIZE];
    static char value[ATTRIBUTES_SIZE];
    char path[SELF_PATH_SIZE + NAME_MAX + 1];
    if (!old_file_path(found, path))
        return step::refused;
    const ssize_t listed = llistxattr(path, names, sizeof names);
    if (listed < 0)
        return errno == EOPNOTSUPP ? step::done : step::refused; // ENOENT: no /proc to look through
    for (const char* name = names; name < names + listed; name += std::strlen(name) + 1) {
        if (!carried(name))
            continue;
        const ssize_t size = lgetxattr(path, name, value, sizeof value);
        if (size < 0 || fsetxattr(descriptor, name, value, static_cast<std::size_t>(size), 0) != 0)
            return step::refused;
    }
    return step::done;
}

// Owner and group where the run may set them, or the group alone; then the mode, which a
// change of owner would have cleared of its set-id bits; then the ACL over that mode.
step keep_rights(int descriptor, const target& found)
{
    const struct stat& old = found.status;
    if (fchown(descriptor, old.st_uid, old.st_gid) != 0) {
        const bool group_kept = fchown(descriptor, static_cast<uid_t>(-1), old.st_gid) == 0;
        (void)group_kept; // or neither is the run's to set: the new file stays the user's
    }
    if (fchmod(descriptor, old.st_mode & PERMISSION_BITS) != 0)
        return step::refused;
    return copy_attributes(descriptor, found);
}

// Links the unnamed new file to `name` in the folder; EEXIST if something has it.
bool link_new_file(const target& found, const char* name)
{
    char self[SELF_PATH_SIZE];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", new_file);
    return linkat(AT_FDCWD, self, found.folder, name, AT_SYMLINK_FOLLOW) == 0;
}

step give_hidden_name(const target& found)
{
    for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
        if (hidden_name(found.name.data(), salt_of(attempt), hidden) == 0)
            return step::refused;
        if (link_new_file(found, hidden.data())) {
            named = true;
            return step::done;
        }
        if (errno != EEXIST)
            return refusal(errno);
    }
    return step::failed;
}

bool rename_refused(int error)
{
    // EBUSY: the target is a mount point, such as a file bind-mounted into a container.
    // EXDEV: it is on another mount. EPERM, EACCES: a sticky folder and another's file.
    return error == EBUSY || error == EXDEV || error == EPERM || error == EACCES;
}

step closed_and_renamed(const target& found)
{
    const bool closed = close(new_file) == 0;
    new_file = -1;
    if (!closed)
        return step::failed;
    if (renameat(found.folder, hidden.data(), found.folder, found.name.data()) != 0)
        return rename_refused(errno) ? step::refused : step::failed;
    named = false; // the hidden name has become the target's
    return step::done;
}

// A new output takes its name straight from the unnamed file; else a hidden name first.
step put_in_place(const target& found)
{
    if (!named && found.kind == target_kind::missing) {
        if (link_new_file(found, found.name.data())) {
            const bool closed = close(new_file) == 0;
            new_file = -1;
            return closed ? step::done : step::failed;
        }
        if (errno != EEXIST)
            return refusal(errno);
    }
    if (!named) {
        const step linked = give_hidden_name(found);
        if (linked != step::done)
            return linked;
    }
    return closed_and_renamed(found);
}

} // namespace

step replace_open(const target& found)
{
    const bool replacing = found.kind == target_kind::regular;
    if (replacing && append_only(found.folder))
        return step::refused;
    new_file = make_new_file(found, replacing ? REPLACEMENT_MODE : NEW_OUTPUT_MODE);
    if (new_file < 0)
        return refusal(errno);
    const step kept = replacing ? keep_rights(new_file, found) : step::done;
    if (kept != step::done)
        replace_abandon(found);
    return kept;
}

step replace_write(const target& found, std::span<const std::uint8_t> image)
{
    if (!write_whole(new_file, image, 0) || fsync(new_file) != 0)
        return step::failed;
    const step placed = put_in_place(found);
    if (placed == step::refused)
        replace_abandon(found);
    if (placed != step::done)
        return placed;
    if (found.folder_syncable && fsync(found.folder) != 0)
        return step::failed; // the new image is in place, but may not be after a power cut
    return step::done;
}

void replace_abandon(const target& found)
{
    if (new_file >= 0)
        close(new_file);
    new_file = -1;
    if (named)
        unlinkat(found.folder, hidden.data(), 0);
    named = false;
}
