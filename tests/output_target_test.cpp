// SPDX-FileCopyrightText: 2026 the nandprep developers
// SPDX-License-Identifier: MIT
// How the output is found, under conditions that only a walk name by name meets: folders
// opened on descriptor 0, a limit of open files, a FIFO where a folder should be, and a link
// of /proc whose text leads to another file of the same filesystem than the one it reaches.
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

const std::string in1000 = as_text(boot_image(1000));
const std::string out1000 = as_text(with_chain_loader(boot_image(1000), 3));
const std::string older = "an older output";

class Target : public Mounted {};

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

} // namespace
