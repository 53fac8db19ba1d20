// SPDX-FileCopyrightText: 2026 the nandprep developers
// SPDX-License-Identifier: MIT
// The target found without touching it: the path walked one name at a time, each symbolic
// link followed by name relative to its own folder and only where the kernel would follow
// it, the folder that holds the last name opened once; a regular file judged by stat and a
// permission check, never opened; a special file opened for writing.
#include "output/file.hpp"
#include "output/ways.hpp"

#include "output/capabilities.hpp"

#include <fcntl.h>
#include <unistd.h>

#if NANDPREP_HAVE_PROC
#include <linux/magic.h>
#include <sys/vfs.h>
#endif

#include <cerrno>
#include <cstring>
#include <string_view>

namespace {

// As many symbolic links as the kernel follows before it reports a loop.
constexpr int LINK_HOPS = 40;
// A sticky folder that others may write: where another user can plant a link.
constexpr mode_t SHARED_FOLDER = S_ISVTX | S_IWOTH;

// The names still to walk, parted by '/': the path, then what links put in front of them.
struct walk {
    char names[PATH_MAX];
    std::size_t next = 0; // where the next name begins
    int hops = 0;
    // The last link followed, and the folder that holds it when the walk has left that one
    // (-1 while it is the walk's own).
    std::array<char, NAME_MAX + 1> link_name{};
    int link_folder = -1;
    bool keep_folder = false; // the next folder left is the last link's
};

// The next name, "." skipped; empty when none is left.
std::string_view take_name(walk& w)
{
    for (;;) {
        while (w.names[w.next] == '/')
            ++w.next;
        const char* name = w.names + w.next;
        while (w.names[w.next] != '/' && w.names[w.next] != '\0')
            ++w.next;
        const auto length = static_cast<std::size_t>(w.names + w.next - name);
        if (length != 1 || name[0] != '.')
            return {name, length};
    }
}

bool names_left(const walk& w)
{
    for (const char* at = w.names + w.next; *at != '\0'; ++at) {
        if (*at != '/' && (*at != '.' || (at[1] != '/' && at[1] != '\0')))
            return true;
    }
    return false;
}

// Opened for reading, which its sync needs; where the user may search and write it but not
// list it, for the *at calls alone, where the host can open a folder so (O_PATH).
bool enter(walk& w, target& found, const char* name)
{
    const int from = found.folder >= 0 ? found.folder : AT_FDCWD;
    int folder = openat(from, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const bool readable = folder >= 0;
#if NANDPREP_HAVE_O_PATH
    if (folder < 0 && errno == EACCES)
        folder = openat(from, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
#endif
    folder = above_standard_streams(folder);
    if (folder < 0)
        return false;
    if (w.keep_folder && found.folder >= 0)
        w.link_folder = found.folder;
    else if (found.folder >= 0)
        close(found.folder);
    w.keep_folder = false;
    found.folder = folder;
    found.folder_syncable = readable;
    return true;
}

// The kernel's rule for links (fs.protected_symlinks), whatever the machine sets it to: in a
// sticky folder others may write, only the caller's own links and the folder owner's.
bool may_follow(int folder, const struct stat& link)
{
    struct stat holder {};
    return fstat(folder, &holder) == 0
        && ((holder.st_mode & SHARED_FOLDER) != SHARED_FOLDER || link.st_uid == holder.st_uid
            || link.st_uid == geteuid());
}

// The link's text takes its name's place among the names still to walk; an absolute one
// starts again at the root.
bool follow(walk& w, target& found)
{
    char link[PATH_MAX];
    const ssize_t length = readlinkat(found.folder, found.name.data(), link, sizeof link);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof link || ++w.hops > LINK_HOPS)
        return false;
    const std::size_t rest = std::strlen(w.names + w.next) + 1; // its terminating zero too
    const auto link_length = static_cast<std::size_t>(length);
    if (link_length + rest > sizeof link)
        return false;
    std::memcpy(link + link_length, w.names + w.next, rest);
    std::memcpy(w.names, link, link_length + rest);
    w.next = 0;
    if (w.link_folder >= 0)
        close(w.link_folder);
    w.link_folder = -1;
    w.link_name = found.name;
    w.keep_folder = true;
    return link[0] != '/' || enter(w, found, "/");
}

// The same node, and for a device the device it stands for: a node made in a freed one's
// place may get its inode number. A character device may open another file, as the BSDs'
// and macOS's /dev/fd/1 opens what standard output is.
bool still_what_was_looked_at(const struct stat& now, const struct stat& looked)
{
    if (S_ISCHR(looked.st_mode) && !S_ISCHR(now.st_mode))
        return true;
    return now.st_dev == looked.st_dev && now.st_ino == looked.st_ino && now.st_rdev == looked.st_rdev;
}

// A device, a FIFO, a terminal, or a regular file that no name leads to any more: opened for
// writing as it is, and only if it is still what was looked at.
bool open_special(int folder, const char* name, int flags, const struct stat& looked, target& found)
{
    const int descriptor = above_standard_streams(openat(folder, name, O_WRONLY | O_NOCTTY | O_CLOEXEC | flags));
    if (descriptor < 0)
        return false;
    struct stat& now = found.status;
    const bool special = fstat(descriptor, &now) == 0 && !S_ISDIR(now.st_mode)
        && !(S_ISREG(now.st_mode) && now.st_nlink > 0) && still_what_was_looked_at(now, looked);
    if (!special) { // swapped since it was looked at: never written through
        close(descriptor);
        return false;
    }
    found.kind = target_kind::special;
    found.descriptor = descriptor;
    return true;
}

// A link of /proc, such as /dev/stdout's /proc/self/fd/1, reaches the open file itself, whose
// text names no file: a pipe, or a file that was deleted. Only there does the kernel follow.
bool on_proc(const walk& w, const target& found)
{
#if NANDPREP_HAVE_PROC
    struct statfs filesystem {};
    const int folder = w.link_folder >= 0 ? w.link_folder : found.folder;
    return w.hops > 0 && fstatfs(folder, &filesystem) == 0 && filesystem.f_type == PROC_SUPER_MAGIC;
#else
    (void)w;
    (void)found;
    return false;
#endif
}

bool open_through_proc(const walk& w, target& found)
{
    const int folder = w.link_folder >= 0 ? w.link_folder : found.folder;
    struct stat reached {};
    return fstatat(folder, w.link_name.data(), &reached, 0) == 0
        && open_special(folder, w.link_name.data(), 0, reached, found);
}

// The last name as it is: a regular file to judge, or a special one to open; a folder
// refuses the output.
bool judge(target& found, bool folder_named)
{
    const struct stat looked = found.status;
    if (S_ISDIR(looked.st_mode) || folder_named)
        return false;
    if (!S_ISREG(looked.st_mode))
        return open_special(found.folder, found.name.data(), O_NOFOLLOW, looked, found);
    found.kind = target_kind::regular;
    return faccessat(found.folder, found.name.data(), W_OK, AT_EACCESS) == 0;
}

// Nothing by the last name: a new output, or a dangling link's target; ENOENT before it, or
// any other error, refuses the output.
bool nothing_there(const walk& w, target& found, bool last, bool folder_named)
{
    if (errno != ENOENT || !last || folder_named)
        return false;
    if (on_proc(w, found))
        return open_through_proc(w, found);
    found.kind = target_kind::missing;
    return true;
}

bool walk_names(walk& w, target& found)
{
    for (;;) {
        const std::string_view name = take_name(w);
        const bool last = !names_left(w);
        const bool folder_named = last && w.names[w.next] != '\0'; // "name/" wants a folder
        if (name.empty() || name.size() >= found.name.size() || (last && name == ".."))
            return false;
        std::memcpy(found.name.data(), name.data(), name.size());
        found.name[name.size()] = '\0';
        if (fstatat(found.folder, found.name.data(), &found.status, AT_SYMLINK_NOFOLLOW) != 0)
            return nothing_there(w, found, last, folder_named);
        if (S_ISLNK(found.status.st_mode)) {
            if (!may_follow(found.folder, found.status) || !follow(w, found))
                return false;
        } else if (last) {
            return judge(found, folder_named);
        } else if (!enter(w, found, found.name.data())) {
            return false;
        }
    }
}

} // namespace

bool find_target(const char* path, target& found)
{
    walk w;
    const std::size_t length = std::strlen(path);
    if (length == 0 || length >= sizeof w.names || !enter(w, found, path[0] == '/' ? "/" : "."))
        return false;
    std::memcpy(w.names, path, length + 1);
    const bool writable = walk_names(w, found);
    if (w.link_folder >= 0)
        close(w.link_folder);
    return writable;
}
