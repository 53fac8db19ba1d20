// SPDX-FileCopyrightText: 2026 the nandprep developers
// SPDX-License-Identifier: MIT
#include "tool/output_file.hpp"

#include "tool/output_file_host.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace {

// As many symbolic links as the kernel follows before it reports a loop.
constexpr int LINK_HOPS = 40;
// Names tried for the new file before giving up: each is taken only if it does not exist.
constexpr int NAME_ATTEMPTS = 100;
// Looks at an output whose name keeps changing before giving up.
constexpr int PROBE_ATTEMPTS = 10;
constexpr int MISSING = -1;
constexpr int REFUSED = -2;
// What of a file's mode a replacement keeps: the permissions with set-id and sticky bits.
constexpr mode_t PERMISSION_BITS = 07777;

// Blocked while there is an output: a file size limit or a reader gone away then fails the
// write (EFBIG, EPIPE) instead of ending the process, and these stay blocked to the exit.
constexpr int WRITE_SIGNALS[] = {SIGXFSZ, SIGPIPE};
// Blocked from the new file's creation to its rename or removal, then let through: ending
// the run in between would leave the new file behind, or a rewritten file half written.
constexpr int ENDING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

template <std::size_t count>
void add_signals(sigset_t& set, const int (&signals)[count])
{
    for (const int signal : signals)
        sigaddset(&set, signal);
}

void block_signals(bool ending_too)
{
    sigset_t set;
    sigemptyset(&set);
    add_signals(set, WRITE_SIGNALS);
    if (ending_too)
        add_signals(set, ENDING_SIGNALS);
    sigprocmask(SIG_BLOCK, &set, nullptr);
}

// A descriptor below 3 takes the place of a closed standard stream, and a message to it
// would land in the image: such a descriptor is moved up.
int above_standard_streams(int descriptor)
{
    if (descriptor < 0 || descriptor > STDERR_FILENO)
        return descriptor;
    const int moved = fcntl(descriptor, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    close(descriptor);
    return moved;
}

bool copy_path(std::array<char, OUTPUT_PATH_SIZE>& to, std::size_t at, const char* path)
{
    const std::size_t length = std::strlen(path);
    if (at + length >= to.size())
        return false;
    std::memcpy(to.data() + at, path, length + 1);
    return true;
}

// Offset of the name after the folder part of path.
std::size_t name_offset(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    return slash == nullptr ? 0 : static_cast<std::size_t>(slash + 1 - path);
}

// Follows symbolic links by name to the file that a rename must replace, so that the link
// stays a link; a relative link is read from the link's folder. Fills status with what the
// name finally stands for; false on a loop, an overlong path or an error but ENOENT, which
// leaves `exists` false (a missing file, or a dangling link whose target is created).
bool resolve_links(const char* path, output_file& output, struct stat& status, bool& exists)
{
    auto& target = output.target;
    exists = false;
    if (!copy_path(target, 0, path))
        return false;
    for (int hop = 0; hop <= LINK_HOPS; ++hop) {
        if (lstat(target.data(), &status) != 0)
            return errno == ENOENT;
        if (!S_ISLNK(status.st_mode)) {
            exists = true;
            return true;
        }
        char link[OUTPUT_PATH_SIZE];
        const ssize_t length = readlink(target.data(), link, sizeof link);
        if (length < 0 || static_cast<std::size_t>(length) >= sizeof link)
            return false;
        link[length] = '\0';
        if (!copy_path(target, link[0] == '/' ? 0 : name_offset(target.data()), link))
            return false;
    }
    return false;
}

// The new file, hidden beside the target as .NAME.XXXXXX; O_EXCL makes sure that no other
// run, and no file left by one, is ever written or removed as this run's own.
int create_temporary(output_file& output, mode_t mode)
{
    const char* target = output.target.data();
    const std::size_t name_at = name_offset(target);
    if (target[name_at] == '\0')
        return -1; // no name: "" or a folder's path
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now); // a vDSO call, no system call
    for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
        const auto suffix = (static_cast<unsigned long>(now.tv_nsec) + 7919UL * static_cast<unsigned long>(attempt)) & 0xFFFFFFUL;
        const int length = std::snprintf(output.temporary.data(), output.temporary.size(),
            "%.*s.%.200s.%06lx", static_cast<int>(name_at), target, target + name_at, suffix);
        if (length < 0 || static_cast<std::size_t>(length) >= output.temporary.size())
            return -1;
        const int descriptor = open(output.temporary.data(),
            O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, mode);
        if (descriptor >= 0 || errno != EEXIST)
            return above_standard_streams(descriptor);
    }
    return -1;
}

// The replaced file's owner and group where this run may set them (root, or a group the
// user is in), then its permission bits; set before a byte is written.
bool keep_owner_and_mode(int descriptor, const struct stat& replaced)
{
    const bool owner_kept = fchown(descriptor, replaced.st_uid, replaced.st_gid) == 0;
    const bool group_kept = owner_kept || fchown(descriptor, static_cast<uid_t>(-1), replaced.st_gid) == 0;
    (void)group_kept; // or neither is the run's to set: the new file stays the user's
    return fchmod(descriptor, replaced.st_mode & PERMISSION_BITS) == 0;
}

bool attach_stream(int descriptor, output_file& output)
{
    output.stream = fdopen(descriptor, "wb");
    return output.stream != nullptr;
}

bool same_file(const struct stat& one, const struct stat& other)
{
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

// The run may write the file but not its folder: it is emptied and written where it is.
bool open_rewrite(int probe, output_file& output)
{
    output.kind = output_kind::rewrite;
    if (ftruncate(probe, 0) == 0 && attach_stream(probe, output))
        return true;
    close(probe);
    return false;
}

bool open_new_file(int probe, const struct stat& opened, output_file& output)
{
    const bool replacing = probe >= 0;
    output.kind = replacing ? output_kind::replacement : output_kind::creation;
    // Unreadable by others until the replaced file's mode is set; a new file gets the umask's.
    const int descriptor = create_temporary(output, replacing ? 0600 : 0666);
    if (descriptor < 0) {
        const bool permission_only = errno == EACCES || errno == EPERM;
        if (replacing && permission_only)
            return open_rewrite(probe, output);
        if (replacing)
            close(probe);
        return false;
    }
    if (replacing)
        close(probe); // nothing was written through it
    if ((!replacing || keep_owner_and_mode(descriptor, opened)) && attach_stream(descriptor, output))
        return true;
    close(descriptor);
    unlink(output.temporary.data());
    return false;
}

// Opens path without O_CREAT or O_TRUNC, only to learn what the output is and whether this
// run may write it: the refusals of a folder or a read-only file come from here. For a
// regular file or a missing one, the name is resolved too, and must stand for the file
// opened; when another run renames a file over it in between, it is looked at again.
// Returns the descriptor, MISSING or REFUSED.
int probe_output(const char* path, output_file& output, struct stat& opened)
{
    for (int attempt = 0; attempt < PROBE_ATTEMPTS; ++attempt) {
        const int probe = above_standard_streams(open(path, O_WRONLY | O_NOCTTY | O_CLOEXEC));
        if (probe < 0 && errno != ENOENT)
            return REFUSED;
        if (probe >= 0 && fstat(probe, &opened) != 0) {
            close(probe);
            return REFUSED;
        }
        if (probe >= 0 && !S_ISREG(opened.st_mode))
            return probe;
        struct stat resolved {};
        bool exists = false;
        const bool resolved_all = resolve_links(path, output, resolved, exists);
        if (resolved_all && exists == (probe >= 0) && (!exists || same_file(resolved, opened)))
            return probe >= 0 ? probe : MISSING;
        if (probe >= 0)
            close(probe);
        if (!resolved_all)
            return REFUSED;
    }
    return REFUSED;
}

} // namespace

bool open_output(const char* path, output_file& output)
{
    struct stat opened {};
    const int probe = probe_output(path, output, opened);
    if (probe == REFUSED)
        return false;
    if (probe >= 0 && !S_ISREG(opened.st_mode)) {
        block_signals(false);
        output.kind = output_kind::direct;
        if (attach_stream(probe, output))
            return true;
        close(probe);
        return false;
    }
    block_signals(true);
    if (open_new_file(probe, opened, output))
        return true;
    release_ending_signals();
    return false;
}

bool sync_to_disk(std::FILE* stream)
{
    return fsync(fileno(stream)) == 0;
}

bool move_into_place(const output_file& output)
{
    return std::rename(output.temporary.data(), output.target.data()) == 0;
}

void close_emptied(std::FILE* stream)
{
    const int descriptor = dup(fileno(stream));
    std::fclose(stream);
    const bool emptied = ftruncate(descriptor, 0) == 0;
    (void)emptied; // nothing more can be done about it, and the write has failed anyway
    close(descriptor);
}

void release_ending_signals()
{
    sigset_t set;
    sigemptyset(&set);
    add_signals(set, ENDING_SIGNALS);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
}
