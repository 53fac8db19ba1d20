// SPDX-FileCopyrightText: 2026 the nandprep developers
// SPDX-License-Identifier: MIT
// Replacing by rename: a new file in the target's folder, unnamed (O_TMPFILE) where the
// filesystem allows, the old file's rights carried exactly, every byte written and synced,
// then a hidden name, the rename, and a sync of the folder.
#include "output/file.hpp"
#include "output/ways.hpp"

#include "output/capabilities.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if NANDPREP_HAVE_XATTR
#include <sys/xattr.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

// Unreadable by others until the old file's rights are set; a new output gets the umask's.
constexpr mode_t REPLACEMENT_MODE = 0600;
constexpr mode_t NEW_OUTPUT_MODE = 0666;
// "/proc/self/fd/N": a descriptor's own path, with room for any int.
constexpr std::size_t SELF_PATH_SIZE = sizeof "/proc/self/fd/" + sizeof "-2147483648";

int new_file = -1;
bool named = false; // the new file has its hidden name in the folder
std::array<char, NAME_MAX + 1> hidden{};

step refused_or_failed(int error)
{
    return creation_refused(error) ? step::refused : step::failed;
}

// Whether a new file can take the old one's place, or a new output's, with nothing lost or
// widened; refused, the old file is rewritten in place, which keeps everything.
step replaceable(const target& found)
{
    const bool replacing = found.kind == target_kind::regular;
    // A name that cannot be made durable: for a new output, a failure before anything is made.
    if (!found.folder_syncable && !NANDPREP_HAVE_SYNCFS)
        return replacing ? step::refused : step::failed;
    if (!replacing)
        return step::done;
    // Without Linux's attribute calls the old file's ACL and attributes cannot be read; where
    // the folder's flags cannot be told, no name is made there.
    if (!NANDPREP_REPLACES_BY_RENAME || folder_append_only(found.folder) != append_only::no)
        return step::refused;
    return step::done;
}

// The hidden name's first salt, from the clock: runs one after another try other names.
unsigned long first_salt()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now); // a vDSO call, no system call
    return static_cast<unsigned long>(now.tv_nsec);
}

// make(name) makes the new file by a hidden name; the name taken is the run's own.
template <class Make>
step take_a_hidden_name(const target& found, Make make)
{
    const step taken = with_hidden_name(first_salt(),
        [&](unsigned long salt) { return hidden_name(found.name.data(), salt, hidden) != 0; },
        [&] { return make(hidden.data()); });
    named = taken == step::done;
    return taken;
}

// Unnamed until the image is whole: a kill meanwhile leaves nothing in the folder.
step make_new_file(const target& found, mode_t mode)
{
#if NANDPREP_HAVE_O_TMPFILE
    if (proc_reachable()) {
        new_file = above_standard_streams(openat(found.folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
        if (new_file >= 0)
            return step::done;
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
            return refused_or_failed(errno); // EISDIR and EINVAL: a kernel or filesystem without O_TMPFILE
    }
#endif
    // In an append-only folder a new output named at once could not be removed after a
    // failure: refused before. Where that cannot be told, a failure there may leave the name.
    if (found.kind == target_kind::missing && folder_append_only(found.folder) == append_only::yes)
        return step::failed;
    return take_a_hidden_name(found, [&](const char* name) {
        new_file = above_standard_streams(openat(found.folder, name,
            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode));
        return new_file >= 0 ? 0 : errno;
    });
}

#if NANDPREP_HAVE_XATTR
// What of a file's mode a replacement keeps: the permissions with set-id and sticky bits.
constexpr mode_t PERMISSION_BITS = 07777;
// The extended attributes a replacement carries: the access ACL and the user's own. Never
// security. or trusted. ones: a copied security.capability would be a privilege.
constexpr const char* ACCESS_ACL = "system.posix_acl_access";
constexpr const char* USER_PREFIX = "user.";
// Room for the old file's attribute names and for each value; more is not carried, and the
// file is rewritten in place instead, which keeps everything.
constexpr std::size_t ATTRIBUTES_SIZE = 4096;

// Where the old file's attributes are read: through its folder's descriptor in /proc,
// without opening it; where there is no /proc, through a descriptor opened for reading.
struct old_file {
    char path[SELF_PATH_SIZE + NAME_MAX + 1];
    int descriptor = -1;

    ssize_t list(char* names, std::size_t size) const
    {
        return descriptor >= 0 ? flistxattr(descriptor, names, size) : llistxattr(path, names, size);
    }

    ssize_t get(const char* name, void* value, std::size_t size) const
    {
        return descriptor >= 0 ? fgetxattr(descriptor, name, value, size) : lgetxattr(path, name, value, size);
    }
};

bool reach(const target& found, old_file& old)
{
    if (proc_reachable()) {
        const int length = std::snprintf(old.path, sizeof old.path, "/proc/self/fd/%d/%s", found.folder,
            found.name.data());
        return length > 0 && static_cast<std::size_t>(length) < sizeof old.path;
    }
    old.descriptor = openat(found.folder, found.name.data(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    return old.descriptor >= 0 && still_judged(old.descriptor, found);
}

bool carried(const char* attribute)
{
    return std::strcmp(attribute, ACCESS_ACL) == 0
        || std::strncmp(attribute, USER_PREFIX, std::strlen(USER_PREFIX)) == 0;
}

// The old file's attribute names as the system lists them, a zero after each.
struct attribute_names {
    char names[ATTRIBUTES_SIZE];
    std::size_t length = 0;

    // Each name in turn, until each(name) is false; whether every one was true.
    template <class Each>
    bool all(Each each) const
    {
        for (const char* name = names; name < names + length; name += std::strlen(name) + 1) {
            if (!each(name))
                return false;
        }
        return true;
    }
};

// None where the filesystem has no attributes; false where they cannot all be listed.
bool list_attributes(const old_file& old, attribute_names& listed)
{
    const ssize_t length = old.list(listed.names, sizeof listed.names);
    listed.length = length < 0 ? 0 : static_cast<std::size_t>(length);
    return length >= 0 || errno == EOPNOTSUPP;
}

// A new file inherits its folder's default ACL, which the old file's mode would then open
// up: without an ACL of its own, the old file's rights are its mode alone.
bool no_acl_but_the_old_files(int descriptor, const attribute_names& old)
{
    const bool old_has_one = !old.all([](const char* name) { return std::strcmp(name, ACCESS_ACL) != 0; });
    return old_has_one || fremovexattr(descriptor, ACCESS_ACL) == 0 || errno == ENODATA || errno == EOPNOTSUPP;
}

char value[ATTRIBUTES_SIZE]; // of one attribute at a time
attribute_names old_names;

bool carry_attributes(int descriptor, const old_file& old, const attribute_names& names)
{
    return names.all([&](const char* name) {
        if (!carried(name))
            return true;
        const ssize_t size = old.get(name, value, sizeof value);
        return size >= 0 && fsetxattr(descriptor, name, value, static_cast<std::size_t>(size), 0) == 0;
    });
}

// The mode, then the ACL over it and the user. attributes.
step copy_mode_and_attributes(int descriptor, const target& found, const old_file& old)
{
    const bool copied = list_attributes(old, old_names) && no_acl_but_the_old_files(descriptor, old_names)
        && fchmod(descriptor, found.status.st_mode & PERMISSION_BITS) == 0 && carry_attributes(descriptor, old, old_names);
    return copied ? step::done : step::refused;
}
#endif

// Owner and group first, since a change of owner clears the set-id bits (which the write
// clears again, and replace_write sets again): where the run may not give the new file both,
// the old one is rewritten in place, which keeps them.
step keep_rights(int descriptor, const target& found)
{
    if (fchown(descriptor, found.status.st_uid, found.status.st_gid) != 0)
        return step::refused;
#if NANDPREP_HAVE_XATTR
    old_file old;
    const step copied = reach(found, old) ? copy_mode_and_attributes(descriptor, found, old) : step::refused;
    if (old.descriptor >= 0)
        close(old.descriptor);
    return copied;
#else
    (void)found;
    return step::refused; // replaceable() lets no old file this far
#endif
}

// Links the unnamed new file to `name` in the folder; 0, or the errno (EEXIST if something
// has that name).
int link_new_file(const target& found, const char* name)
{
    char self[SELF_PATH_SIZE];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", new_file);
    return linkat(AT_FDCWD, self, found.folder, name, AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

// A new output takes its name straight from the unnamed file; else a hidden name first,
// renamed over the target.
step put_in_place(const target& found)
{
    if (!named && found.kind == target_kind::missing) {
        const int error = link_new_file(found, found.name.data());
        if (error != EEXIST)
            return error == 0 ? step::done : refused_or_failed(error);
    }
    if (!named) {
        const step linked = take_a_hidden_name(found, [&](const char* name) { return link_new_file(found, name); });
        if (linked != step::done)
            return linked;
    }
    if (renameat(found.folder, hidden.data(), found.folder, found.name.data()) != 0)
        return rename_refused(errno) ? step::refused : step::failed;
    named = false; // the hidden name has become the target's
    return step::done;
}

} // namespace

step replace_open(const target& found)
{
    const bool replacing = found.kind == target_kind::regular;
    const step allowed = replaceable(found);
    if (allowed != step::done)
        return allowed;
    const step made = make_new_file(found, replacing ? REPLACEMENT_MODE : NEW_OUTPUT_MODE);
    const step kept = made == step::done && replacing ? keep_rights(new_file, found) : made;
    if (kept != step::done)
        replace_abandon(found);
    return kept;
}

step replace_write(const target& found, std::span<const std::uint8_t> image)
{
    const bool replacing = found.kind == target_kind::regular;
    if (!write_at(new_file, image, 0) || (replacing && !keep_set_id_bits(new_file, found)) || !sync_file(new_file))
        return step::failed;
    const step placed = put_in_place(found);
    if (placed == step::refused)
        replace_abandon(found);
    if (placed != step::done)
        return placed;
    // The new image is in place from here on; a failure means it may not be after a power cut.
    const bool durable = name_synced(found, new_file);
    const bool closed = close_file(new_file);
    new_file = -1;
    return durable && closed ? step::done : step::failed;
}

// A hidden name removed is made durable before anything else: else a power cut could bring
// back the new file beside an old one rewritten in place after it.
void replace_abandon(const target& found)
{
    if (named && unlinkat(found.folder, hidden.data(), 0) == 0 && new_file >= 0)
        name_synced(found, new_file);
    named = false;
    if (new_file >= 0)
        close(new_file);
    new_file = -1;
}
