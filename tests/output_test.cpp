// SPDX-FileCopyrightText: 2026 the nandprep developers
// SPDX-License-Identifier: MIT
// What a run leaves of its output under the real conditions that can lose it: a full disk,
// signals at the moments that matter, closed standard streams, hard links, owners and
// modes, devices and pipes, and many runs writing the same output at once.
#include "tests/own_mounts.hpp"
#include "tests/run_tool.hpp"
#include "tests/test_support.hpp"
#include "tests/tool_folder.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using case_printing::operator<<;

const std::string in1000 = as_text(boot_image(1000));
const std::string in512 = as_text(boot_image(512));
const std::string in8192 = as_text(boot_image(8192));
const std::string out1000 = as_text(with_chain_loader(boot_image(1000), 3));
const std::string older = "an older output";

std::string could_not_write(const std::string& message, const std::string& path)
{
    return "nandprep: " + message + "nandprep: Could not write '" + path + "'\n";
}

const std::string inserting = "inserting chain loader for 'in.img'.\n";
const std::string copying = "no chain loader needed for 'in.img', file unchanged.\n";

struct full_disk_case {
    std::string name;
    folder_state files; // before the run, and after it too
    std::vector<std::string> arguments;
    std::string err;
};

const full_disk_case full_disk_cases[] = {
    {"InPlace", {{"in.img", in1000}}, {"in.img", "in.img"}, could_not_write(inserting, "in.img")},
    {"CopyInPlace", {{"in.img", in512}}, {"in.img", "in.img"}, could_not_write(copying, "in.img")},
    {"OverALargerOutput", {{"in.img", in1000}, {"out.img", in8192}}, {"in.img", "out.img"},
        could_not_write(inserting, "out.img")},
    {"OverASmallerOutput", {{"in.img", in1000}, {"out.img", older}}, {"in.img", "out.img"},
        could_not_write(inserting, "out.img")},
    {"ThroughALink", {{"in.img", in1000}, {"out.img", "link to real.img"}, {"real.img", older}},
        {"in.img", "out.img"}, could_not_write(inserting, "out.img")},
    {"NewOutput", {{"in.img", in1000}}, {"in.img", "out.img"}, could_not_write(inserting, "out.img")},
};

// The folder is a tmpfs of a few pages, mounted in a mount namespace of this test's own
// and filled up before the run: the new output cannot be written.
class FullDisk : public ToolFolder, public testing::WithParamInterface<full_disk_case> {
protected:
    void SetUp() override
    {
        ToolFolder::SetUp();
        mounted_ = private_mounts() && mount_tmpfs(folder_, "size=64k");
    }

    void TearDown() override
    {
        if (mounted_)
            umount(folder_.c_str());
        ToolFolder::TearDown();
    }

    bool mounted_ = false;
};

TEST_P(FullDisk, LeavesTheTargetAsItWas)
{
    REQUIRE_OR_SKIP(mounted_, mount_failure());
    const full_disk_case& c = GetParam();
    create(folder_, c.files);
    folder_state after = c.files;
    after.entries["filler"] = fill(folder_ / "filler");
    ASSERT_GT(after.entries["filler"].size(), 0U);
    const tool_run run = run_tool(folder_, c.arguments);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.status, 10);
    EXPECT_EQ(state_of(folder_), after);
}

INSTANTIATE_TEST_SUITE_P(Output, FullDisk, testing::ValuesIn(full_disk_cases), case_name<full_disk_case>);

// A signal delivered by strace as a system call of the run begins: an ending signal waits
// until the new file is renamed or removed; only SIGKILL can leave it behind.
struct signal_case {
    std::string name;
    std::string inject; // strace's -e inject= argument
    int status;
    bool replaced; // the target holds the new image; otherwise the old one
    std::size_t files_left; // hidden new files beside the target
};

// The image is written with one pwrite into a new file that has no name until it is whole;
// a kill leaves a hidden name only between its link and the rename.
const signal_case signal_cases[] = {
    {"KillAtTheRename", "renameat:signal=KILL", 128 + 9, false, 1},
    {"KillWhileWriting", "pwrite64:signal=KILL", 128 + 9, false, 0},
    {"KillAtTheSync", "fsync:signal=KILL", 128 + 9, false, 0},
    {"TermAtTheRename", "renameat:signal=TERM", 128 + 15, true, 0},
    {"TermWhileWriting", "pwrite64:signal=TERM", 128 + 15, true, 0},
    {"IntWhileWriting", "pwrite64:signal=INT", 128 + 2, true, 0},
    {"HupAtTheSync", "fsync:signal=HUP", 128 + 1, true, 0},
    {"QuitWhileWriting", "pwrite64:signal=QUIT", 128 + 3, true, 0},
    {"Usr1WhileWriting", "pwrite64:signal=USR1", 128 + 10, true, 0},
    {"AlrmAtTheLink", "linkat:signal=ALRM", 128 + 14, true, 0},
    {"Rtmin2AtTheSync", "fsync:signal=36", 128 + 36, true, 0},
};

class Signals : public ToolFolder, public testing::WithParamInterface<signal_case> {};

TEST_P(Signals, LeaveTheOldImageOrTheWholeNewOne)
{
    REQUIRE_OR_SKIP(have_strace(), "strace is not installed");
    const signal_case& c = GetParam();
    create(folder_, {{"in.img", in1000}, {"out.img", older}});
    const tool_run run = run_tool(folder_, {"in.img", "out.img"},
        {.runner = {"strace", "-o", "/dev/null", "-e", "inject=" + c.inject}});
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(file_content(folder_ / "in.img"), in1000);
    EXPECT_EQ(file_content(folder_ / "out.img"), c.replaced ? out1000 : older);
    std::size_t others = 0;
    for (const auto& entry : fs::directory_iterator(folder_)) {
        const std::string name = entry.path().filename().string();
        if (name != "in.img" && name != "out.img") {
            EXPECT_TRUE(name.starts_with(".out.img.")) << name;
            ++others;
        }
    }
    EXPECT_EQ(others, c.files_left);
}

INSTANTIATE_TEST_SUITE_P(Output, Signals, testing::ValuesIn(signal_cases), case_name<signal_case>);

// With a standard stream closed, a file the run opens may get its descriptor: no message
// may land in it.
struct closed_case {
    const char* name;
    unsigned streams;
};

class ClosedStreams : public ToolFolder, public testing::WithParamInterface<closed_case> {};

TEST_P(ClosedStreams, LeaveTheSameBytes)
{
    const std::string in16 = as_text(boot_image(16)); // shorter than the message that could land in it
    create(folder_, {{"in.img", in1000}, {"out.img", older}, {"place.img", in1000}, {"small.img", in16}});
    for (const auto& arguments : {std::vector<std::string>{"in.img", "out.img"},
             {"in.img", "new.img"}, {"place.img", "place.img"}, {"small.img", "small.out"}}) {
        const tool_run run = run_tool(folder_, arguments, {.closed_streams = GetParam().streams});
        EXPECT_EQ(run.status, 0) << arguments[1];
    }
    EXPECT_EQ(state_of(folder_),
        folder_state({{"in.img", in1000}, {"out.img", out1000}, {"new.img", out1000}, {"place.img", out1000},
            {"small.img", in16}, {"small.out", in16}}));
}

const closed_case closed_cases[] = {
    {"StandardInput", STANDARD_INPUT},
    {"StandardOutput", STANDARD_OUTPUT},
    {"StandardError", STANDARD_ERROR},
    {"InputAndError", STANDARD_INPUT | STANDARD_ERROR},
    {"AllThree", STANDARD_INPUT | STANDARD_OUTPUT | STANDARD_ERROR},
};

INSTANTIATE_TEST_SUITE_P(Output, ClosedStreams, testing::ValuesIn(closed_cases), case_name<closed_case>);

class Output : public ToolFolder {};

// A reader of standard error that has gone away costs the message, not the conversion.
TEST_F(Output, StandardErrorWithoutAReader)
{
    create(folder_, {{"in.img", in1000}, {"full", "device 1:7"}});
    EXPECT_EQ(run_tool(folder_, {"in.img", "out.img"}, {.error_reader_gone = true}).status, 0);
    EXPECT_EQ(file_content(folder_ / "out.img"), out1000);
    EXPECT_EQ(run_tool(folder_, {"in.img", "full"}, {.error_reader_gone = true}).status, 10);
}

TEST_F(Output, HardLinksKeepTheOldImage)
{
    create(folder_, {{"in.img", in1000}, {"out.img", older}});
    fs::create_hard_link(folder_ / "out.img", folder_ / "other.img");
    fs::create_hard_link(folder_ / "in.img", folder_ / "backup.img");
    EXPECT_EQ(run_tool(folder_, {"in.img", "out.img"}).status, 0);
    EXPECT_EQ(run_tool(folder_, {"in.img", "in.img"}).status, 0);
    EXPECT_EQ(state_of(folder_), folder_state({{"in.img", out1000}, {"backup.img", in1000},
                                     {"out.img", out1000}, {"other.img", older}}));
}

TEST_F(Output, KeepsTheOwnerAndModeOfTheFileItReplaces)
{
    REQUIRE_OR_SKIP(geteuid() == 0, "giving a file to another user needs root");
    create(folder_, {{"in.img", in1000}, {"out.img", older}});
    ASSERT_EQ(chown((folder_ / "out.img").c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod((folder_ / "out.img").c_str(), 0640), 0);
    EXPECT_EQ(run_tool(folder_, {"in.img", "out.img"}).status, 0);
    struct stat status {};
    ASSERT_EQ(stat((folder_ / "out.img").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640U);
    EXPECT_EQ(status.st_uid, 65534U);
    EXPECT_EQ(status.st_gid, 65534U);
    EXPECT_EQ(file_content(folder_ / "out.img"), out1000);
}

TEST_F(Output, NewOutputGetsTheUmasksMode)
{
    create(folder_, {{"in.img", in1000}});
    const mode_t previous = umask(027);
    const tool_run run = run_tool(folder_, {"in.img", "out.img"});
    umask(previous);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(fs::status(folder_ / "out.img").permissions(), fs::perms(0640));
}

// A pipe is written as it is, and stays a pipe.
TEST_F(Output, FifoWithAReader)
{
    create(folder_, {{"in.img", in1000}, {"out.fifo", "fifo"}});
    const pid_t reader = fork();
    if (reader == 0) {
        alarm(60);
        const int fifo = open((folder_ / "out.fifo").c_str(), O_RDONLY);
        const int copy = open((base_ / "received").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        char chunk[4096];
        for (ssize_t got; (got = read(fifo, chunk, sizeof chunk)) > 0;)
            (void)!write(copy, chunk, static_cast<std::size_t>(got));
        _exit(0);
    }
    const tool_run run = run_tool(folder_, {"in.img", "out.fifo"});
    int reader_status = 0;
    waitpid(reader, &reader_status, 0);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(file_content(base_ / "received"), out1000);
    EXPECT_EQ(state_of(folder_), folder_state({{"in.img", in1000}, {"out.fifo", "fifo"}}));
}

// Standard output redirected to a file, named through /proc/self/fd/1 as /dev/stdout does
// (the tool is never given /dev/stdout itself, which a faulty build could replace): the file
// is replaced, or on a failed write left as it was, and the link is not touched.
TEST_F(Output, StandardOutputRedirectedToAFile)
{
    create(folder_, {{"in.img", in1000}, {"stdout", "link to /proc/self/fd/1"}});
    const fs::path captured = base_ / "captured";
    const tool_run cut = run_tool(folder_, {"in.img", "stdout"}, {.file_size_limit = 100, .output_file = captured});
    EXPECT_EQ(cut.status, 10);
    EXPECT_EQ(cut.err, could_not_write(inserting, "stdout"));
    EXPECT_EQ(file_content(captured), "");
    const tool_run whole = run_tool(folder_, {"in.img", "stdout"}, {.output_file = captured});
    EXPECT_EQ(whole.status, 0);
    EXPECT_EQ(file_content(captured), out1000);
    EXPECT_EQ(state_of(folder_), folder_state({{"in.img", in1000}, {"stdout", "link to /proc/self/fd/1"}}));
    EXPECT_TRUE(fs::is_symlink("/dev/stdout"));
    EXPECT_EQ(std::distance(fs::directory_iterator(base_), fs::directory_iterator()), 2);
}

// Many runs into one output at once: each replaces it whole, so it ends as one of them.
TEST_F(Output, ConcurrentRunsLeaveOneWholeImage)
{
    constexpr int RUNS = 100;
    std::vector<std::string> outputs;
    for (int run = 0; run < RUNS; ++run) {
        const bytes image = boot_image(513 + static_cast<std::size_t>(run));
        write_file(folder_ / ("in" + std::to_string(run) + ".img"), as_text(image));
        outputs.push_back(as_text(with_chain_loader(image, 2)));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<pid_t> children;
    const fs::path previous = fs::current_path();
    fs::current_path(folder_);
    for (int run = 0; run < RUNS; ++run) {
        std::string name = "in" + std::to_string(run) + ".img";
        std::string program = "nandprep";
        std::string output = "out.img";
        char* argv[] = {program.data(), name.data(), output.data(), nullptr};
        pid_t child = -1;
        if (posix_spawn(&child, NANDPREP_PATH, &actions, nullptr, argv, environ) == 0)
            children.push_back(child);
    }
    fs::current_path(previous);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(children.size(), static_cast<std::size_t>(RUNS));
    for (const pid_t child : children) {
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const std::string left = file_content(folder_ / "out.img");
    EXPECT_NE(std::find(outputs.begin(), outputs.end(), left), outputs.end());
    EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), RUNS + 1);
}

} // namespace
