// SPDX-FileCopyrightText: 2026 the nandprep developers
// SPDX-License-Identifier: MIT
// How the output is found, under conditions that only a walk name by name meets: folders
// opened on descriptor 0, a limit of open files, a FIFO where a folder should be; links,
// files and FIFOs another user planted in sticky folders; and links of /proc, whose text may
// lead elsewhere than the file they reach.
#include "tests/output_support.hpp"

#include "tests/run_tool.hpp"
#include "tests/test_support.hpp"
#include "tests/tool_folder.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {


class Target : public Mounted {};

// Where no link is on the way, the output's folders are opened in one call (openat2, where
// the build has it), not walked name by name; a link on the way is walked as ever.
TEST_F(Target, FoldersWithoutALinkAreOpenedInOneCall)
{
    REQUIRE_OR_SKIP(have_strace(), "strace is not installed");
    create(folder_, {{"in.img", in1000}, {"a", "folder"}, {"a/b", "folder"}, {"a/b/c", "folder"}, {"l", "link to a/b"}});
    const fs::path log = base_ / "calls.log";
    const std::vector<std::string> runner = {"strace", "-o", log.string(), "-e", "trace=openat2,openat,newfstatat"};
    const struct {
        const char* name;
        std::string output;
        bool at_once;
    } cases[] = {
        {"three folders deep", (folder_ / "a" / "b" / "c" / "out.img").string(), NANDPREP_HAVE_OPENAT2 != 0},
        {"a link on the way", (folder_ / "l" / "c" / "out.img").string(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(folder_ / "a" / "b" / "c" / "out.img");
        const tool_run run = run_tool(folder_, {"in.img", c.output}, {.runner = runner});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(file_content(folder_ / "a" / "b" / "c" / "out.img"), out1000);
        const std::string calls = file_content(log);
        const std::string folders = c.output.substr(0, c.output.rfind('/'));
        EXPECT_EQ(calls.find("openat2(AT_FDCWD, \"" + folders + "\"") != std::string::npos, NANDPREP_HAVE_OPENAT2 != 0) << calls;
        EXPECT_EQ(calls.find(", \"c\", {st_mode=S_IFDIR") == std::string::npos, c.at_once) << calls; // the walk's look
    }
    // A name in the root folder: the root is opened by its own slash (here a folder, refused).
    const tool_run run = run_tool(folder_, {"in.img", "/."}, {.runner = runner});
    EXPECT_EQ(run.status, 10);
    EXPECT_EQ(file_content(log).find("openat2(AT_FDCWD, \"/\", ") != std::string::npos, NANDPREP_HAVE_OPENAT2 != 0)
        << file_content(log);
}

// With standard input closed every folder of the walk opens on descriptor 0, and is moved;
// one the user may not list (reached with O_PATH) leaves the next, listable one synced as
// any other. As nobody.
TEST_F(Target, FoldersOpenedOnStandardInputsDescriptor)
{
    REQUIRE_OR_SKIP(geteuid() == 0, "another user needs root");
    create(folder_, {{"in.img", in1000}, {"sub", "folder"}, {"sub/out.img", older}});
    for (const char* name : {"sub", "sub/out.img"})
        ASSERT_EQ(chown((folder_ / name).c_str(), NOBODY, NOBODY), 0);
    fs::permissions(folder_, fs::perms(0333));
    const tool_run run = run_tool(folder_, {"in.img", "sub/out.img"},
        {.user = NOBODY, .tool = tool_for_another_user(), .closed_streams = STANDARD_INPUT});
    fs::permissions(folder_, fs::perms(0755));
    EXPECT_EQ(run.status, REACHES_UNLISTED_FOLDERS ? 0 : 10) << run.err;
    EXPECT_EQ(file_content(folder_ / "sub" / "out.img"), REACHES_UNLISTED_FOLDERS ? out1000 : older);
}

// A path through many folders holds one of them open at a time: 16 deep under a limit of
// 10 open files.
TEST_F(Target, DeepPathUnderALimitOfOpenFiles)
{
    REQUIRE_OR_SKIP(std::system("prlimit --version >/dev/null 2>&1") == 0, "prlimit is not installed");
    std::string path;
    for (int level = 0; level < 16; ++level) {
        path += "d/";
        fs::create_directory(folder_ / path);
    }
    path += "out.img";
    write_file(folder_ / "in.img", in1000);
    write_file(folder_ / path, older);
    const tool_run run = run_tool(folder_, {"in.img", path}, {.runner = {"prlimit", "--nofile=10:10", "--"}});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(file_content(folder_ / path), out1000);
}

// A FIFO where a folder should be refuses the output unopened: its open would wait for a
// writer. The test holds it open for both ends, so that a run that opens it cannot hang,
// and an inotify watch tells whether it did.
TEST_F(Target, FifoOnTheWayNeverOpened)
{
    create(folder_, {{"in.img", in1000}, {"pipe", "fifo"}});
    const int held = open((folder_ / "pipe").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(held, 0);
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(inotify_add_watch(watch, (folder_ / "pipe").c_str(), IN_OPEN), 0);
    const tool_run run = run_tool(folder_, {"in.img", "pipe/out.img"});
    char events[4096];
    const ssize_t seen = read(watch, events, sizeof events);
    close(watch);
    close(held);
    EXPECT_EQ(run.status, 10);
    EXPECT_EQ(run.err, "nandprep: Could not open 'pipe/out.img' for writing\n");
    EXPECT_LE(seen, 0) << "the FIFO was opened";
    EXPECT_EQ(state_of(folder_), folder_state({{"in.img", in1000}, {"pipe", "fifo"}}));
}

// Standard output on a file that another of the same filesystem has since been bind-mounted
// over: /proc/self/fd/1 reaches the covered file, but its text leads to the other: refused,
// both kept.
TEST_F(Target, ProcLinkWhoseTextLeadsToAnotherFile)
{
    REQUIRE_OR_SKIP(private_, mount_failure());
    create(folder_, {{"in.img", in1000}, {"out.img", "the covered file"}, {"other.img", "the covering file"}});
    const int covered = open((folder_ / "out.img").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(covered, 0);
    ASSERT_EQ(mount((folder_ / "other.img").c_str(), (folder_ / "out.img").c_str(), nullptr, MS_BIND, nullptr), 0)
        << std::strerror(errno);
    // The shell opens the covered file again through the test's own descriptor of it.
    const std::string reopened = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(covered);
    const tool_run run = run_tool(folder_, {"in.img", "/proc/self/fd/1"},
        {.runner = {"sh", "-c", "exec \"$@\" >>" + reopened, "sh"}});
    const std::string covering = file_content(folder_ / "out.img");
    umount2((folder_ / "out.img").c_str(), MNT_DETACH);
    close(covered);
    EXPECT_EQ(run.status, 10);
    EXPECT_TRUE(run.err.ends_with(": Could not open '/proc/self/fd/1' for writing\n")) << run.err;
    EXPECT_EQ(covering, "the covering file");
    EXPECT_EQ(file_content(folder_ / "out.img"), "the covered file");
    EXPECT_EQ(file_content(folder_ / "other.img"), "the covering file");
}

// A link is followed, and a file or a FIFO written, only where the kernel's rules for sticky
// folders (fs.protected_symlinks, protected_regular, protected_fifos) would let it, whatever
// the machine sets them to: in a sticky folder that others may write, only the caller's own
// and the folder owner's. Run as root, on a 0600 file of root's that another user's link
// points at, or on a file or FIFO another user made there.
struct link_case {
    std::string name;
    mode_t folder_mode;
    int folder_owner;
    int owner; // of what is planted in the folder "shared"
    std::string planted; // its name there
    std::string what; // "link to TEXT", "file" or "fifo"
    std::string output; // as given to the tool
    bool followed;
};

const link_case link_cases[] = {
    {"AnotherUsersLinkInASharedStickyFolder", 01777, 0, NOBODY, "fw.nand", "link to ../important.conf", "shared/fw.nand", false},
    {"AnotherUsersDanglingLink", 01777, 0, NOBODY, "fw.nand", "link to ../made.conf", "shared/fw.nand", false},
    {"AnotherUsersLinkToAFolderOnTheWay", 01777, 0, NOBODY, "up", "link to ..", "shared/up/important.conf", false},
    {"TheCallersOwnLink", 01777, 0, 0, "fw.nand", "link to ../important.conf", "shared/fw.nand", true},
    {"TheFolderOwnersLink", 01777, NOBODY, NOBODY, "fw.nand", "link to ../important.conf", "shared/fw.nand", true},
    {"AStickyFolderOnlyItsGroupMayWrite", 01775, 0, NOBODY, "fw.nand", "link to ../important.conf", "shared/fw.nand", true},
    {"AFolderOthersMayWriteButNotSticky", 0777, 0, NOBODY, "fw.nand", "link to ../important.conf", "shared/fw.nand", true},
    {"AnotherUsersFileInASharedStickyFolder", 01777, 0, NOBODY, "fw.nand", "file", "shared/fw.nand", false},
    {"AnotherUsersFifoInASharedStickyFolder", 01777, 0, NOBODY, "fw.nand", "fifo", "shared/fw.nand", false},
    {"TheFolderOwnersFile", 01777, NOBODY, NOBODY, "fw.nand", "file", "shared/fw.nand", true},
    // A sticky folder its group may write, a team's drop folder: its members' files and FIFOs
    // are as another user's as in /tmp; their links are followed, as the kernel does.
    {"AnotherUsersFileInAStickyFolderItsGroupMayWrite", 01770, 0, NOBODY, "fw.nand", "file", "shared/fw.nand", false},
    {"AnotherUsersFifoInAStickyFolderItsGroupMayWrite", 01770, 0, NOBODY, "fw.nand", "fifo", "shared/fw.nand", false},
    {"TheFolderOwnersFileInAStickyFolderItsGroupMayWrite", 01770, NOBODY, NOBODY, "fw.nand", "file", "shared/fw.nand", true},
    {"AnotherUsersFileInAStickyFolderOnlyItsOwnerMayWrite", 01755, 0, NOBODY, "fw.nand", "file", "shared/fw.nand", true},
    {"AnotherUsersFileInAStickyFolderOthersMayWriteButNotItsGroup", 01757, 0, NOBODY, "fw.nand", "file", "shared/fw.nand", false},
};

class Links : public ToolFolder, public testing::WithParamInterface<link_case> {};

TEST_P(Links, AreFollowedOnlyWhereTheKernelWouldFollowThem)
{
    REQUIRE_OR_SKIP(geteuid() == 0, "another user's link needs root");
    const link_case& c = GetParam();
    create(folder_, {{"in.img", in16}, {"important.conf", "secret"}, {"shared", "folder"}});
    ASSERT_EQ(chmod((folder_ / "important.conf").c_str(), 0600), 0);
    ASSERT_EQ(chown((folder_ / "shared").c_str(), static_cast<uid_t>(c.folder_owner), 0), 0);
    ASSERT_EQ(chmod((folder_ / "shared").c_str(), c.folder_mode), 0);
    const fs::path planted = folder_ / "shared" / c.planted;
    create(folder_ / "shared", {{c.planted, c.what == "file" ? "planted" : c.what}});
    ASSERT_EQ(lchown(planted.c_str(), static_cast<uid_t>(c.owner), 0), 0);
    if (c.what == "file")
        fs::permissions(planted, fs::perms(0666));
    const folder_state before = state_of(folder_);
    // A FIFO's writer waits for a reader: one that reads nothing, so the test never waits.
    const pid_t reader = c.what == "fifo" ? fork_fifo_reader(planted, base_ / "read") : -1;
    const tool_run run = run_tool(folder_, {"in.img", c.output});
    if (reader > 0) {
        kill(reader, SIGKILL);
        waitpid(reader, nullptr, 0);
    }
    if (c.followed) {
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(file_content(c.what == "file" ? planted : folder_ / "important.conf"), in16);
    } else {
        EXPECT_EQ(run.status, 10);
        EXPECT_EQ(run.err, "nandprep: Could not open '" + c.output + "' for writing\n");
        EXPECT_EQ(state_of(folder_), before);
    }
}

INSTANTIATE_TEST_SUITE_P(Output, Links, testing::ValuesIn(link_cases), case_name<link_case>);

// A plain user in a team's drop folder (sticky, mode 1770, of a group both users are in) may
// not write another member's file there: not by rename (the kernel refuses it), nor in place.
TEST_F(Target, AnotherMembersFileInAGroupWritableStickyFolderIsLeftAlone)
{
    REQUIRE_OR_SKIP(geteuid() == 0, "two users of one group need root");
    constexpr int TEAM = 4242; // a group of the test's own, and another member of it
    constexpr int MEMBER = 4243;
    const fs::path tool = tool_for_another_user();
    create(folder_, {{"in.img", in1000}, {"drop", "folder"}, {"drop/fw.nand", older}});
    ASSERT_EQ(chown((folder_ / "drop").c_str(), 0, TEAM), 0);
    ASSERT_EQ(chmod((folder_ / "drop").c_str(), 01770), 0);
    ASSERT_EQ(chown((folder_ / "drop" / "fw.nand").c_str(), MEMBER, TEAM), 0);
    ASSERT_EQ(chmod((folder_ / "drop" / "fw.nand").c_str(), 0666), 0);
    const folder_state before = state_of(folder_);
    const tool_run run = run_tool(folder_, {"in.img", "drop/fw.nand"},
        {.user = NOBODY, .group = NOBODY, .groups = {TEAM}, .tool = tool});
    EXPECT_EQ(run.status, 10) << run.err;
    EXPECT_EQ(run.err, "nandprep: Could not open 'drop/fw.nand' for writing\n");
    EXPECT_EQ(state_of(folder_), before);
}

// A link of /proc reaches what the kernel reaches through it, which its text may not name: a
// process's root in a mount namespace of its own holds another file by the same path.
class ProcLinks : public ToolFolder {};

TEST_F(ProcLinks, ReachWhatTheKernelReaches)
{
    REQUIRE_OR_SKIP(geteuid() == 0, "a mount namespace of another process needs root");
    const fs::path base = base_;
    fs::create_directories(base / "ns");
    write_file(base / "in.img", in16);
    write_file(base / "ns" / "fw", "the host's");
    int ready[2];
    int done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    const pid_t other = fork();
    if (other == 0) {
        const bool made = unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0
            && mount("tmpfs", (base / "ns").c_str(), "tmpfs", 0, "size=64k") == 0;
        if (made)
            write_file(base / "ns" / "fw", "the other namespace's");
        (void)!write(ready[1], made ? "1" : "0", 1);
        char ended = 0;
        (void)!read(done[0], &ended, 1);
        _exit(0);
    }
    char made = '0';
    ASSERT_EQ(read(ready[0], &made, 1), 1);
    if (made != '1') {
        (void)!write(done[1], "1", 1);
        waitpid(other, nullptr, 0);
    }
    REQUIRE_OR_SKIP(made == '1', "no mount namespace of its own for another process, with a tmpfs in it: "
                                 "in a chroot / is not a mount point; bind-mount the chroot onto itself first");
    const fs::path through = "/proc/" + std::to_string(other) + "/root" + (base / "ns" / "fw").string();
    const tool_run run = run_tool(base, {"in.img", through.string()});
    const std::string reached = file_content(through);
    (void)!write(done[1], "1", 1);
    waitpid(other, nullptr, 0);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(reached, in16);
    EXPECT_EQ(file_content(base / "ns" / "fw"), "the host's");
}



// A descriptor's link of a file whose name it was opened by is gone, while another name
// remains, reads "NAME (deleted)": the file is not written through that text, nor is a file
// by that name made; the output is refused.
TEST_F(ProcLinks, ADescriptorsFileRenamedAwayIsRefused)
{
    create(folder_, {{"in.img", in16}, {"out.img", older}});
    fs::create_hard_link(folder_ / "out.img", folder_ / "other.img");
    const tool_run run = run_tool(folder_, {"in.img", "/proc/self/fd/3"},
        {.runner = {"sh", "-c", "exec 3>>out.img && rm out.img && exec \"$0\" \"$@\""}});
    EXPECT_EQ(run.status, 10) << run.err;
    EXPECT_TRUE(run.err.ends_with(": Could not open '/proc/self/fd/3' for writing\n")) << run.err;
    EXPECT_EQ(state_of(folder_), folder_state({{"in.img", in16}, {"other.img", older}}));
}

} // namespace
