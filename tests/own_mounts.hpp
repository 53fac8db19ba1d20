// SPDX-FileCopyrightText: 2026 the nandprep developers
// SPDX-License-Identifier: MIT
// Real filesystems for the output tests: a mount namespace of the test's own, tmpfs and
// loop-mounted ext4 images made in the test's folder, gone with the test.
#ifndef NANDPREP_TESTS_OWN_MOUNTS_HPP
#define NANDPREP_TESTS_OWN_MOUNTS_HPP

#include "tests/tool_folder.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

// Why the last mount below could not be made: the true reason, for a test's skip.
inline std::string& mount_failure()
{
    static std::string reason;
    return reason;
}

inline bool failed_because(const std::string& reason)
{
    mount_failure() = reason;
    return false;
}

// Mounts made after this are the test process's own, and vanish with it.
inline bool private_mounts()
{
    if (geteuid() != 0)
        return failed_because("mounting needs root");
    if (unshare(CLONE_NEWNS) != 0)
        return failed_because(std::string("no mount namespace of its own: ") + std::strerror(errno));
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return failed_because(std::string("/ cannot be made a private mount (") + std::strerror(errno)
            + "): in a chroot / is not a mount point; bind-mount the chroot onto itself first");
    return true;
}

inline bool mount_tmpfs(const std::filesystem::path& at, const char* options)
{
    return mount("tmpfs", at.c_str(), "tmpfs", 0, options) == 0
        || failed_because(std::string("mounting a tmpfs failed: ") + std::strerror(errno));
}

// A 4 MB ext4 image in `image`, loop-mounted at `at`.
inline bool mount_ext4(const std::filesystem::path& image, const std::filesystem::path& at)
{
    const std::string command = "mkfs.ext4 -q -F '" + image.string() + "' 4M >/dev/null 2>&1 && mount -o loop '"
        + image.string() + "' '" + at.string() + "'";
    return std::system(command.c_str()) == 0
        || failed_because("mkfs.ext4 (e2fsprogs) or the loop mount of its image failed");
}

// Writes a file until the disk refuses a byte more; returns what it took.
inline std::string fill(const std::filesystem::path& path)
{
    const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string written;
    const std::string chunk(512, 'f');
    for (std::size_t room = chunk.size(); file >= 0 && room > 0;) {
        const ssize_t got = write(file, chunk.data(), room);
        if (got > 0)
            written.append(chunk, 0, static_cast<std::size_t>(got));
        else
            room /= 2;
    }
    close(file);
    return written;
}

#endif
