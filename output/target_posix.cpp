// SPDX-FileCopyrightText: 2026 the nandprep developers
// SPDX-License-Identifier: MIT
// The target found without opening a regular file: the path walked one name at a time, each
// symbolic link followed by name relative to its own folder and only where the kernel would
// follow it, the folder that holds the last name opened once; a regular file judged by stat
// and a permission check; a special file opened for writing, so that what is written is what
// was looked at.
#include "output/file.hpp"
#include "output/ways.hpp"

#include "output/capabilities.hpp"

#include <fcntl.h>
#include <unistd.h>

#ifdef __linux__
#include <sys/vfs.h>
#endif
#if NANDPREP_HAVE_OPENAT2
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif

#include <cerrno>
#include <cstring>
#include <string_view>

namespace {

// As many symbolic links as the kernel follows before it reports a loop.
constexpr int LINK_HOPS = 40;
// Who may plant a name in a sticky folder, such as /tmp or a team's drop folder, that counts:
// for a link, others; for a file or a FIFO, its group too.
constexpr mode_t LINK_PLANTERS = S_IWOTH;
constexpr mode_t FILE_PLANTERS = S_IWGRP | S_IWOTH;

// The names still to walk, parted by '/': the path, then what links put in front of them.
struct walk {
    char names[PATH_MAX];
    std::size_t next = 0; // where the next name begins
    int hops = 0;
    // A file a link of /proc reaches, which the text of the link must lead to as well.
    bool reach_known = false;
    struct stat reached {};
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
// list it, for the *at calls alone, where the host can open a folder so (O_PATH). `follow`
// lets the kernel follow a link there, which it does only for /proc's.
bool enter(target& found, const char* name, int follow = O_NOFOLLOW)
{
    const int from = found.folder >= 0 ? found.folder : AT_FDCWD;
    int folder = openat(from, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | follow);
    const bool readable = folder >= 0;
#if NANDPREP_HAVE_O_PATH
    if (folder < 0 && errno == EACCES)
        folder = openat(from, name, O_PATH | O_DIRECTORY | O_CLOEXEC | follow);
#endif
    folder = above_standard_streams(folder);
    if (folder < 0)
        return false;
    if (found.folder >= 0)
        close(found.folder);
    found.folder = folder;
    found.folder_syncable = readable;
    return true;
}

uid_t caller()
{
    static uid_t euid = static_cast<uid_t>(-1); // looked up once
    if (euid == static_cast<uid_t>(-1))
        euid = geteuid();
    return euid;
}

// The kernel's rules for names in a sticky folder, whatever the machine sets them to: another
// user's link is not followed where others may write the folder (fs.protected_symlinks), nor
// another user's file or FIFO written where its group or others may (protected_regular and
// protected_fifos at 2), unless the folder's owner owns it.
bool planted_by_another(int folder, const struct stat& entry)
{
    if (entry.st_uid == caller())
        return false;
    struct stat holder {};
    if (fstat(folder, &holder) != 0)
        return true;
    const mode_t planters = S_ISLNK(entry.st_mode) ? LINK_PLANTERS : FILE_PLANTERS;
    return (holder.st_mode & S_ISVTX) != 0 && (holder.st_mode & planters) != 0 && entry.st_uid != holder.st_uid;
}

// The link's text takes its name's place among the names still to walk; an absolute one
// starts again at the root.
bool follow(walk& w, target& found)
{
    char link[PATH_MAX];
    const ssize_t length = readlinkat(found.folder, found.name.data(), link, sizeof link);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof link)
        return false;
    const std::size_t rest = std::strlen(w.names + w.next) + 1; // its terminating zero too
    const auto link_length = static_cast<std::size_t>(length);
    if (link_length + rest > sizeof link)
        return false;
    std::memcpy(link + link_length, w.names + w.next, rest);
    std::memcpy(w.names, link, link_length + rest);
    w.next = 0;
    return link[0] != '/' || enter(found, "/");
}

// A link of /proc (a descriptor's, a process's root or working folder) reaches the file or
// folder itself, which its text may not name: a pipe, a deleted file, another mount
// namespace's root. The kernel follows those, and the tool lets it, whatever else the build
// takes from /proc: their text never leads the tool to another file.
bool kernels_own(int folder)
{
#ifdef __linux__
    constexpr unsigned long PROC_FILESYSTEM = 0x9fa0; // as statfs tells it: the kernel's ABI
    struct statfs filesystem {};
    return fstatfs(folder, &filesystem) == 0 && static_cast<unsigned long>(filesystem.f_type) == PROC_FILESYSTEM;
#else
    (void)folder;
    return false;
#endif
}

// A character device may open another file, as the BSDs' and macOS's /dev/fd/1 opens what
// standard output is; Linux's open as themselves, so there another kind was swapped in.
#ifdef __linux__
constexpr bool DEVICES_OPEN_OTHER_FILES = false;
#else
constexpr bool DEVICES_OPEN_OTHER_FILES = true;
#endif

// The same node, and for a device the device it stands for: a node made in a freed one's
// place may get its inode number.
bool still_what_was_looked_at(const struct stat& now, const struct stat& looked)
{
    if (DEVICES_OPEN_OTHER_FILES && S_ISCHR(looked.st_mode) && !S_ISCHR(now.st_mode))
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

bool same_file(const struct stat& one, const struct stat& other)
{
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

// The last name as it is: a regular file to judge, or a special one to open; a folder
// refuses the output, and so does a file another user planted in a shared folder.
bool judge(const walk& w, target& found, bool folder_named)
{
    const struct stat looked = found.status;
    if (S_ISDIR(looked.st_mode) || folder_named || (w.reach_known && !same_file(looked, w.reached)))
        return false;
    if ((S_ISREG(looked.st_mode) || S_ISFIFO(looked.st_mode)) && planted_by_another(found.folder, looked))
        return false;
    if (!S_ISREG(looked.st_mode))
        return open_special(found.folder, found.name.data(), O_NOFOLLOW, looked, found);
    found.kind = target_kind::regular;
    return faccessat(found.folder, found.name.data(), W_OK, AT_EACCESS) == 0;
}

// Nothing by the last name: a new output, or a dangling link's target; ENOENT before it, or
// any other error, refuses the output, and so does nothing where a link of /proc reached a file.
bool nothing_there(const walk& w, target& found, bool last, bool folder_named)
{
    if (errno != ENOENT || !last || folder_named || w.reach_known)
        return false;
    found.kind = target_kind::missing;
    return true;
}

enum class went { on, there, refused }; // walk on; at the target; no target

// A link: followed by the kernel where it is /proc's, by its text where another user did not
// plant it. At the last name, what a link of /proc reaches is written directly unless it is a
// named regular file, which the link's text must then lead to, to be replaced there.
went through_a_link(walk& w, target& found, bool last)
{
    if (++w.hops > LINK_HOPS)
        return went::refused;
    if (kernels_own(found.folder)) {
        if (!last)
            return enter(found, found.name.data(), 0) ? went::on : went::refused;
        struct stat reached {};
        if (fstatat(found.folder, found.name.data(), &reached, 0) != 0 || S_ISDIR(reached.st_mode))
            return went::refused;
        if (!S_ISREG(reached.st_mode) || reached.st_nlink == 0)
            return open_special(found.folder, found.name.data(), 0, reached, found) ? went::there : went::refused;
        w.reach_known = true;
        w.reached = reached;
    } else if (planted_by_another(found.folder, found.status)) {
        return went::refused;
    }
    return follow(w, found) ? went::on : went::refused;
}

// The folders before the last name opened in one call where none of them is a link: the
// kernel refuses one on the way (ELOOP), and then, or where it has no openat2, the walk goes
// name by name, as the rules for links want. A name alone, or one that wants a folder, is the
// walk's too. Whether they were opened; the walk then starts at the last name.
bool enter_folders_at_once(walk& w, target& found)
{
#if NANDPREP_HAVE_OPENAT2
    const char* last_slash = std::strrchr(w.names, '/');
    if (last_slash == nullptr || last_slash[1] == '\0')
        return false;
    const auto folders_length = static_cast<std::size_t>(last_slash - w.names);
    char folders[PATH_MAX];
    folders[0] = '/'; // "/name": the root, by its own slash
    std::memcpy(folders, w.names, folders_length);
    folders[folders_length == 0 ? 1 : folders_length] = '\0';
    open_how how{};
    how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const int folder = above_standard_streams(static_cast<int>(syscall(__NR_openat2, AT_FDCWD, folders, &how, sizeof how)));
    if (folder < 0)
        return false;
    found.folder = folder;
    found.folder_syncable = true;
    w.next = folders_length + 1;
    return true;
#else
    (void)w;
    (void)found;
    return false;
#endif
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
            // "link/" wants a folder: a link of /proc is then entered as one, as the kernel does.
            const went step = through_a_link(w, found, last && !folder_named);
            if (step != went::on)
                return step == went::there;
        } else if (last) {
            return judge(w, found, folder_named);
        } else if (!enter(found, found.name.data())) {
            return false;
        }
    }
}

} // namespace

bool find_target(const char* path, target& found)
{
    walk w;
    const std::size_t length = std::strlen(path);
    if (length == 0 || length >= sizeof w.names)
        return false;
    std::memcpy(w.names, path, length + 1);
    if (!enter_folders_at_once(w, found) && !enter(found, path[0] == '/' ? "/" : "."))
        return false;
    return walk_names(w, found);
}
