// SPDX-FileCopyrightText: 2026 the nandprep developers
// SPDX-License-Identifier: MIT
// What is no regular file with a name is written directly: a FIFO, whose reader may come
// late, standard output on a pipe, on a file or on a deleted file, and devices, which are
// never replaced, are too small or just large enough, and are never swapped for a file.
#include "tests/output_support.hpp"

#include "tests/run_tool.hpp"
#include "tests/test_support.hpp"
#include "tests/tool_folder.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::string in912 = as_text(boot_image(912));

std::string could_not_write(const std::string& path)
{
    return inserting + "nandprep: Could not write '" + path + "'\n";
}

class Direct : public ToolFolder {};

// A pipe is written as it is, and stays a pipe.
TEST_F(Direct, FifoWithAReader)
{
    create(folder_, {{"in.img", in1000}, {"out.fifo", "fifo"}});
    const pid_t reader = fork_fifo_reader(folder_ / "out.fifo", base_ / "received");
    const tool_run run = run_tool(folder_, {"in.img", "out.fifo"});
    wait_for_fifo_reader(reader, folder_ / "out.fifo");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(file_content(base_ / "received"), out1000);
    EXPECT_EQ(state_of(folder_), folder_state({{"in.img", in1000}, {"out.fifo", "fifo"}}));
}

// With standard output and error closed, the files the tool opens land on 1 and 2 and are
// moved above them: a FIFO deeper than the first folder still gets exactly the image, never
// the tool's message.
TEST_F(Direct, FifoWithStandardStreamsClosed)
{
    fs::create_directory(folder_ / "sub");
    create(folder_, {{"in.img", in1000}, {"sub/out.fifo", "fifo"}});
    for (const unsigned closed : {STANDARD_OUTPUT | STANDARD_ERROR, STANDARD_INPUT | STANDARD_OUTPUT | STANDARD_ERROR}) {
        SCOPED_TRACE(closed);
        const pid_t reader = fork_fifo_reader(folder_ / "sub" / "out.fifo", base_ / "received");
        const tool_run run = run_tool(folder_, {"in.img", "sub/out.fifo"}, {.closed_streams = closed});
        wait_for_fifo_reader(reader, folder_ / "sub" / "out.fifo");
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(file_content(base_ / "received"), out1000);
    }
}

// A FIFO whose reader comes late gets the whole image; a SIGTERM during a direct write is not
// held: it ends the run as it would any program.
TEST_F(Direct, FifoWhoseReaderComesLateAndSigtermWhileWriting)
{
    REQUIRE_OR_SKIP(have_strace(), "strace is not installed");
    create(folder_, {{"in.img", in1000}, {"out.fifo", "fifo"}});
    for (const bool terminated : {false, true}) {
        SCOPED_TRACE(terminated ? "SIGTERM at the write" : "a late reader");
        // The tool is waiting in its open by the time the reader comes.
        const pid_t reader = fork_fifo_reader(folder_ / "out.fifo", base_ / "received", 200000);
        run_options options;
        if (terminated) // the first write is the message, the second the image
            options.runner = {"strace", "-o", "/dev/null", "-e", "trace=write", "-e", "inject=write:signal=TERM:when=2"};
        const tool_run run = run_tool(folder_, {"in.img", "out.fifo"}, options);
        wait_for_fifo_reader(reader, folder_ / "out.fifo");
        EXPECT_EQ(run.status, terminated ? 128 + 15 : 0);
        if (!terminated) { // a terminated run may or may not have written before it ended
            EXPECT_EQ(file_content(base_ / "received"), out1000);
        }
        EXPECT_EQ(state_of(folder_), folder_state({{"in.img", in1000}, {"out.fifo", "fifo"}}));
    }
}

// Standard output redirected to a file, named through /proc/self/fd/1 as /dev/stdout does
// (the tool is never given /dev/stdout itself, which a faulty build could replace): the file
// is replaced, or on a failed write left as it was, and the link is not touched.
TEST_F(Direct, StandardOutputRedirectedToAFile)
{
    create(folder_, {{"in.img", in1000}, {"stdout", "link to /proc/self/fd/1"}});
    const fs::path captured = base_ / "captured";
    const tool_run cut = run_tool(folder_, {"in.img", "stdout"}, {.file_size_limit = 100, .output_file = captured});
    EXPECT_EQ(cut.status, 10);
    EXPECT_EQ(cut.err, could_not_write("stdout"));
    EXPECT_EQ(file_content(captured), "");
    const tool_run whole = run_tool(folder_, {"in.img", "stdout"}, {.output_file = captured});
    EXPECT_EQ(whole.status, 0);
    EXPECT_EQ(file_content(captured), out1000);
    EXPECT_EQ(state_of(folder_), folder_state({{"in.img", in1000}, {"stdout", "link to /proc/self/fd/1"}}));
    EXPECT_TRUE(fs::is_symlink("/dev/stdout"));
    EXPECT_EQ(std::distance(fs::directory_iterator(base_), fs::directory_iterator()), 2);
}

// Standard output on a file whose name is gone, whose sync or whose close fails (strace
// fails the run's one fsync, or its last close, the output's): the run fails.
TEST_F(Direct, DeletedFileWhoseSyncOrCloseFails)
{
    REQUIRE_OR_SKIP(have_strace(), "strace is not installed");
    create(folder_, {{"in.img", in1000}, {"stdout", "link to /proc/self/fd/1"}});
    const fs::path captured = base_ / "captured";
    const fs::path log = base_ / "calls.log";
    const auto run_deleted = [&](const std::string& tampering) {
        const std::string strace = "strace -o '" + log.string() + "' " + tampering;
        return run_tool(folder_, {"in.img", "stdout"},
            {.runner = {"sh", "-c", "rm \"$0\"; exec " + strace + " \"$@\"", captured.string()}, .output_file = captured});
    };
    ASSERT_EQ(run_deleted("").status, 0);
    const std::vector<std::string> calls = calls_of(log);
    const auto closes = std::count(calls.begin(), calls.end(), "close");
    ASSERT_EQ(std::count(calls.begin(), calls.end(), "fsync"), 1);
    for (const std::string& tampering : {std::string("-e inject=fsync:error=EIO"),
             "-e inject=close:error=EIO:when=" + std::to_string(closes)}) {
        SCOPED_TRACE(tampering);
        const tool_run run = run_deleted(tampering);
        EXPECT_EQ(run.status, 10);
        EXPECT_TRUE(run.err.ends_with("Could not write 'stdout'\n")) << run.err;
    }
}

// Standard output as the output: a pipe, and a file whose name is gone, are written as they
// are; the deleted file, longer than the image before, holds exactly the image after. The
// test's shell keeps the deleted file open and shows what it holds afterwards.
TEST_F(Direct, StandardOutputOnAPipeAndOnADeletedFile)
{
    create(folder_, {{"in.img", in1000}, {"stdout", "link to /proc/self/fd/1"}});
    const tool_run piped = run_tool(folder_, {"in.img", "stdout"});
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(piped.out, out1000);
    // The name /proc gives a deleted file may be another's: "captured (deleted)" is planted
    // beside it, and in a second run the folder is removed too.
    fs::create_directory(base_ / "gone");
    for (const fs::path& captured : {base_ / "captured", base_ / "gone" / "captured"}) {
        SCOPED_TRACE(captured.string());
        write_file(captured.string() + " (deleted)", "planted");
        const tool_run deleted = run_tool(folder_, {"in.img", "stdout"},
            {.runner = {"sh", "-c",
                 "exec 3<\"$0\"; head -c 20000 /dev/zero; rm \"$0\"; [ \"$1\" = keep ] || rm -r \"${0%/*}\"; shift; \"$@\"; "
                 "status=$?; cat <&3 >&2; exit $status",
                 captured.string(), captured.parent_path() == base_ ? "keep" : "remove"},
                .output_file = captured});
        EXPECT_EQ(deleted.status, 0) << deleted.err.substr(0, 200);
        EXPECT_TRUE(deleted.err.ends_with("'in.img'.\n" + out1000)) << deleted.err.size() << " bytes";
        EXPECT_FALSE(fs::exists(captured));
        if (fs::exists(captured.parent_path())) {
            EXPECT_EQ(file_content(captured.string() + " (deleted)"), "planted");
        }
    }
    EXPECT_EQ(state_of(folder_), folder_state({{"in.img", in1000}, {"stdout", "link to /proc/self/fd/1"}}));
}

// A device node swapped for a regular file, a hard link of another file, another device, a
// new node of the same device, a link to the node itself, moved, or a FIFO with a reader,
// between the look and the open (strace holds the run after the look) is never written: the
// run is refused.
TEST_F(Direct, SwappedDeviceIsNeverWrittenThrough)
{
    REQUIRE_OR_SKIP(geteuid() == 0 && have_strace(), "a device node of the test's own needs root; and strace");
    for (const std::string swap : {"a regular file", "a hard link of another file", "another device",
             "the same device anew", "a link to it, moved", "a FIFO"}) {
        SCOPED_TRACE(swap);
        for (const auto& entry : fs::directory_iterator(folder_))
            fs::remove_all(entry.path());
        create(folder_, {{"in.img", in1000}, {"out.dev", "device 1:3"}});
        write_file(base_ / "victim.img", "the victim");
        const fs::path log = base_ / "calls.log";
        const pid_t swapper = swap_while_held(log, [&] {
            if (swap == "the same device anew") { // made before the old node is freed: another inode
                make_device(base_ / "anew.dev", "1:3");
                fs::rename(base_ / "anew.dev", folder_ / "out.dev");
                return 0;
            }
            if (swap == "a link to it, moved") {
                fs::rename(folder_ / "out.dev", base_ / "moved.dev");
                fs::create_symlink("../moved.dev", folder_ / "out.dev");
                return 0;
            }
            fs::remove(folder_ / "out.dev");
            if (swap == "a hard link of another file")
                fs::create_hard_link(base_ / "victim.img", folder_ / "out.dev");
            else if (swap == "another device")
                make_device(folder_ / "out.dev", "1:5");
            else if (swap == "a FIFO") // its reader is there before the run goes on
                return mkfifo((folder_ / "out.dev").c_str(), 0644) == 0 ? copy_fifo(folder_ / "out.dev", base_ / "read") : 1;
            else
                write_file(folder_ / "out.dev", "another file");
            return 0;
        });
        const tool_run run = run_tool(folder_, {"in.img", "out.dev"},
            {.runner = {"strace", "-o", log.string(), "-P", "out.dev", "-e", "inject=newfstatat:delay_exit=800000:when=1"}});
        if (swap == "a FIFO") {
            EXPECT_EQ(wait_for_fifo_reader(swapper, folder_ / "out.dev"), 0) << "the FIFO was not made and read";
            EXPECT_EQ(file_content(base_ / "read"), "");
        } else {
            EXPECT_TRUE(swapped(swapper, log)) << "the swap was not made while the run was held";
        }
        EXPECT_EQ(run.status, 10) << run.err;
        EXPECT_TRUE(run.err.ends_with(": Could not open 'out.dev' for writing\n")) << run.err;
        EXPECT_EQ(file_content(base_ / "victim.img"), "the victim");
        if (swap == "a regular file" || swap == "a hard link of another file") {
            EXPECT_EQ(file_content(folder_ / "out.dev"), swap == "a regular file" ? "another file" : "the victim");
        }
    }
}

// A block device (a loop device over a file of the test's own, reached through a node the
// test made) too small for the image is refused before a byte is written; one exactly as
// large takes it.
TEST_F(Direct, DeviceTooSmallOrJustLargeEnough)
{
    REQUIRE_OR_SKIP(geteuid() == 0 && std::system("losetup --version >/dev/null 2>&1") == 0,
        "a loop device needs root and losetup");
    const struct {
        const char* name;
        const std::string& input;
        std::size_t device_size;
        bool written;
    } cases[] = {
        {"1024 bytes for 1112", in1000, 1024, false},
        {"1024 bytes for 1024", in912, 1024, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string backing = (base_ / "backing").string();
        write_file(backing, std::string(c.device_size, 'x'));
        const std::string device = command_output("losetup --find --show '" + backing + "' 2>/dev/null");
        REQUIRE_OR_SKIP(!device.empty(), "no loop device could be set up");
        struct stat status {};
        stat(device.substr(0, device.size() - 1).c_str(), &status);
        fs::remove(folder_ / "disk");
        ASSERT_EQ(mknod((folder_ / "disk").c_str(), S_IFBLK | 0600, status.st_rdev), 0);
        write_file(folder_ / "in.img", c.input);
        const tool_run run = run_tool(folder_, {"in.img", "disk"});
        EXPECT_EQ(std::system(("losetup -d " + device).c_str()), 0);
        if (c.written) {
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(file_content(backing), as_text(with_chain_loader(text(c.input), 2)));
        } else {
            EXPECT_EQ(run.status, 10);
            EXPECT_EQ(run.err, could_not_write("disk"));
            EXPECT_EQ(file_content(backing), std::string(c.device_size, 'x'));
        }
    }
}

} // namespace
