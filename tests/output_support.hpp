// SPDX-FileCopyrightText: 2026 the nandprep developers
// SPDX-License-Identifier: MIT
// What the output tests share: real filesystems in a mount namespace of the test's own (tmpfs
// and loop-mounted ext4 images made in the test's folder, gone with the test), a copy of one
// taken as a power cut would leave it, and the system calls a run makes as strace shows them.
#ifndef NANDPREP_TESTS_OUTPUT_SUPPORT_HPP
#define NANDPREP_TESTS_OUTPUT_SUPPORT_HPP

#include "tests/test_support.hpp"
#include "tests/tool_folder.hpp"

#include "output/capabilities.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

// What the tool built here does, by the steps this host offered it, as its own
// capabilities.hpp says (an installed tool under test is taken to have been built alike).
constexpr bool REPLACES_BY_RENAME = NANDPREP_REPLACES_BY_RENAME;
constexpr bool UNNAMED_NEW_FILE = NANDPREP_UNNAMED_NEW_FILE;
// Without /proc the old file's attributes are read through a descriptor opened for reading:
// the old file must be readable, and still the file judged, to be replaced by rename.
constexpr bool OPENS_THE_OLD_FILE = REPLACES_BY_RENAME && !NANDPREP_HAVE_PROC;
// In a folder the user may write and search but not list: reached only with O_PATH; a name
// made there made durable only with syncfs.
constexpr bool REACHES_UNLISTED_FOLDERS = NANDPREP_HAVE_O_PATH;
constexpr bool SYNCS_UNLISTED_FOLDERS = NANDPREP_HAVE_O_PATH && NANDPREP_HAVE_SYNCFS;
constexpr bool RESERVES_ROOM = NANDPREP_RESERVES_ROOM;

// The images the output tests have the tool write, and what it makes of them.
inline const std::string in16 = as_text(boot_image(16));
inline const std::string in512 = as_text(boot_image(512));
inline const std::string in1000 = as_text(boot_image(1000));
inline const std::string in8192 = as_text(boot_image(8192));
inline const std::string out1000 = as_text(with_chain_loader(boot_image(1000), 3));
inline const std::string out8192 = as_text(with_chain_loader(boot_image(8192), 17));
inline const std::string older = "an older output";
inline const std::string inserting = "nandprep: inserting chain loader for 'in.img'.\n";

// The entries beside the ones named: what a run may have left.
inline std::size_t others_in(const std::filesystem::path& folder, const std::vector<std::string>& names)
{
    std::size_t others = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        others += std::find(names.begin(), names.end(), entry.path().filename().string()) == names.end();
    return others;
}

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

// The filesystems the test mounted itself, by the folder each is mounted on and its device:
// the only ones a helper may fill.
inline std::vector<std::pair<std::filesystem::path, dev_t>>& own_mounts()
{
    static std::vector<std::pair<std::filesystem::path, dev_t>> mounts;
    return mounts;
}

inline bool mounted_by_the_test(const std::filesystem::path& at)
{
    struct stat mounted {};
    struct stat above {};
    if (stat(at.c_str(), &mounted) != 0 || stat(at.parent_path().c_str(), &above) != 0 || mounted.st_dev == above.st_dev)
        return failed_because("no filesystem of the test's own is mounted on " + at.string());
    own_mounts().emplace_back(at, mounted.st_dev);
    return true;
}

// Whether `folder` lies in a filesystem the test mounted and that is mounted still.
inline bool in_own_mount(const std::filesystem::path& folder)
{
    struct stat in {};
    if (stat(folder.c_str(), &in) != 0)
        return false;
    for (const auto& [at, device] : own_mounts()) {
        struct stat now {};
        if (device == in.st_dev && stat(at.c_str(), &now) == 0 && now.st_dev == device)
            return true;
    }
    return false;
}

inline bool mount_tmpfs(const std::filesystem::path& at, const char* options)
{
    if (mount("tmpfs", at.c_str(), "tmpfs", 0, options) != 0)
        return failed_because(std::string("mounting a tmpfs failed: ") + std::strerror(errno));
    return at == "/proc" || mounted_by_the_test(at);
}

// Put back, at the end of its scope, the /proc a test hid under a tmpfs of its own: the
// program's other tests, run in this process, need it.
struct proc_put_back {
    ~proc_put_back() { umount2("/proc", MNT_DETACH); }
};

// A 4 MB ext4 image in `image`, loop-mounted at `at` with the mount options given.
inline bool mount_ext4(const std::filesystem::path& image, const std::filesystem::path& at,
    const std::string& options = "loop")
{
    const std::string command = "mkfs.ext4 -q -F '" + image.string() + "' 4M >/dev/null 2>&1 && mount -o "
        + options + " '" + image.string() + "' '" + at.string() + "'";
    if (std::system(command.c_str()) != 0)
        return failed_because("mkfs.ext4 (e2fsprogs) or the loop mount of its image failed");
    return mounted_by_the_test(at);
}

// What a power cut right now would leave of the ext4 image mounted from `image`: a copy of
// the image as the disk holds it (what the filesystem has not yet written is not in it),
// mounted at `at`, its journal replayed. Mounted with commit=60, the filesystem writes
// nothing by itself for a minute: only what a run syncs is in the copy.
inline bool mount_after_a_power_cut(const std::filesystem::path& image, const std::filesystem::path& at)
{
    const std::string copy = image.string() + ".cut";
    const std::string command = "cp '" + image.string() + "' '" + copy + "' && mount -o loop '" + copy + "' '"
        + at.string() + "'";
    return std::system(command.c_str()) == 0 || failed_because("copying or mounting the ext4 image failed");
}

// The most fill() writes: more than any filesystem a test mounts holds.
constexpr std::size_t FILL_LIMIT = 64 << 20;
constexpr char FILLER_BYTE = 'f';

// Writes a file of FILLER_BYTEs until the disk refuses a byte more; how many it took. Only in
// a filesystem the test mounted itself: anywhere else, a real disk, it writes nothing and the
// test fails.
inline std::size_t fill(const std::filesystem::path& path)
{
    if (!in_own_mount(path.parent_path())) {
        ADD_FAILURE() << "fill() fills only a filesystem the test mounted itself, not " << path.parent_path();
        return 0;
    }
    const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    std::size_t written = 0;
    const std::string chunk(512, FILLER_BYTE);
    for (std::size_t room = chunk.size(); file >= 0 && room > 0 && written < FILL_LIMIT;) {
        const ssize_t got = write(file, chunk.data(), room);
        if (got > 0)
            written += static_cast<std::size_t>(got);
        else
            room /= 2;
    }
    close(file);
    EXPECT_LT(written, FILL_LIMIT) << path << " did not fill";
    return written;
}

// What a filled file holds.
inline std::string filler(std::size_t length)
{
    return std::string(length, FILLER_BYTE);
}

inline std::string command_output(const std::string& command)
{
    std::string text;
    if (std::FILE* pipe = popen(command.c_str(), "r")) {
        char chunk[4096];
        for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;)
            text.append(chunk, got);
        pclose(pipe);
    }
    return text;
}

inline struct stat stat_of(const std::filesystem::path& path)
{
    struct stat status {};
    lstat(path.c_str(), &status);
    return status;
}

// The system calls of a run as strace shows them, one a line, and their names alone.
inline std::vector<std::string> call_lines_of(const std::filesystem::path& log)
{
    std::vector<std::string> lines;
    std::istringstream in(file_content(log));
    for (std::string line; std::getline(in, line);) {
        if (line.find('(') != std::string::npos && !line.starts_with("+++") && !line.starts_with("---"))
            lines.push_back(line);
    }
    return lines;
}

inline std::vector<std::string> calls_of(const std::filesystem::path& log)
{
    std::vector<std::string> calls;
    for (const std::string& line : call_lines_of(log))
        calls.push_back(line.substr(0, line.find('(')));
    return calls;
}

// strace's words for a run held in a call it delays (inject=CALL:delay_exit=...), which it
// writes to its log as the delay begins.
constexpr const char* HELD_IN_A_DELAY = "(DELAYED)";

// Runs `swap` in a process of its own as soon as strace's log shows the run held in a delayed
// call: the swap comes between that call and the next however fast the machine is, with the
// whole delay to spare. A swap that fails returns 1.
inline pid_t swap_while_held(const std::filesystem::path& log, const std::function<int()>& swap)
{
    std::filesystem::remove(log); // an earlier run's would release the swapper at once
    const pid_t swapper = fork();
    if (swapper == 0) {
        while (file_content(log).find(HELD_IN_A_DELAY) == std::string::npos)
            usleep(5000);
        _exit(swap());
    }
    return swapper;
}

// Whether the swap was made. Once the run has ended it is made or never will be: a swapper
// that never saw the run held is ended.
inline bool swapped(pid_t swapper, const std::filesystem::path& log)
{
    int status = 0;
    if (file_content(log).find(HELD_IN_A_DELAY) == std::string::npos)
        kill(swapper, SIGKILL);
    return waitpid(swapper, &status, 0) == swapper && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A lock on a file, held by a process of the test's own until the test releases it: flock's,
// or a POSIX record lock, the kinds the tool takes. The holder watches the kernel's list of
// locks for a process that waits for its own, and then does what it was told: sends that
// process SIGTERM (and holds on), or lets go. Nothing depends on how long anything takes.
class held_lock {
public:
    enum kind { by_flock, by_record };
    enum on_waiter { stop_it, let_go };

    held_lock(const std::filesystem::path& path, kind lock, on_waiter then)
    {
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(release_, O_CLOEXEC) != 0)
            return;
        holder_ = fork();
        if (holder_ == 0) {
            close(release_[1]);
            const int file = open(path.c_str(), O_RDWR);
            struct flock whole_file {};
            whole_file.l_type = F_WRLCK;
            whole_file.l_whence = SEEK_SET;
            const bool locked = lock == by_flock ? flock(file, LOCK_EX) == 0 : fcntl(file, F_SETLKW, &whole_file) == 0;
            (void)!write(ready[1], locked ? "1" : "0", 1);
            _exit(hold(file, then));
        }
        close(release_[0]);
        close(ready[1]);
        char locked = '0';
        held_ = read(ready[0], &locked, 1) == 1 && locked == '1';
        close(ready[0]);
    }
    held_lock(const held_lock&) = delete;
    held_lock& operator=(const held_lock&) = delete;
    ~held_lock() { release(); }

    bool held() const { return held_; }

    // Ends the holder; whether it saw a process wait for the lock.
    bool release()
    {
        if (holder_ > 0) {
            close(release_[1]);
            int status = 0;
            waited_ = waitpid(holder_, &status, 0) == holder_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
            holder_ = -1;
        }
        return waited_;
    }

private:
    // In the holder: until released, looks for a waiter; 0 once it has seen one.
    int hold(int file, on_waiter then)
    {
        struct stat status {};
        fstat(file, &status);
        pollfd released = {release_[0], POLLIN, 0};
        bool seen = false;
        while (poll(&released, 1, 5) == 0) {
            const pid_t waiter = seen ? 0 : waiting_for(status);
            if (waiter <= 0)
                continue;
            seen = true;
            if (then == let_go)
                return 0; // the lock goes with the process
            kill(waiter, SIGTERM);
        }
        return seen ? 0 : 1;
    }

    // A process blocked on a lock of the file, from /proc/locks ("1: -> FLOCK ADVISORY WRITE
    // PID MAJOR:MINOR:INODE ..."), or 0.
    static pid_t waiting_for(const struct stat& file)
    {
        char device[64];
        std::snprintf(device, sizeof device, "%02x:%02x:%lu", major(file.st_dev), minor(file.st_dev),
            static_cast<unsigned long>(file.st_ino));
        std::istringstream locks(file_content("/proc/locks"));
        for (std::string line; std::getline(locks, line);) {
            std::istringstream fields(line);
            std::string number, arrow, type, mode, access, where;
            long pid = 0;
            if (fields >> number >> arrow >> type >> mode >> access >> pid >> where && arrow == "->" && where == device)
                return static_cast<pid_t>(pid);
        }
        return 0;
    }

    pid_t holder_ = -1;
    int release_[2] = {-1, -1};
    bool held_ = false;
    bool waited_ = false;
};

inline std::string joined(const std::vector<std::string>& words)
{
    std::string text;
    for (const auto& word : words)
        text += (text.empty() ? "" : " ") + word;
    return text;
}

// A folder of its own filesystem, in a mount namespace of the test's own; another user
// can reach it.
class Mounted : public ToolFolder {
protected:
    void SetUp() override
    {
        ToolFolder::SetUp();
        std::filesystem::permissions(base_, std::filesystem::perms(0755));
        private_ = private_mounts();
    }

    void TearDown() override
    {
        umount2(folder_.c_str(), MNT_DETACH);
        ToolFolder::TearDown();
    }

    bool private_ = false;
};

#endif
