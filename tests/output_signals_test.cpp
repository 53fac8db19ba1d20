// SPDX-FileCopyrightText: 2026 the nandprep developers
// SPDX-License-Identifier: MIT
// What a run leaves of its output when a signal comes at the moments that matter, and with
// standard streams closed or without a reader.
#include "tests/output_support.hpp"
#include "tests/run_tool.hpp"
#include "tests/test_support.hpp"
#include "tests/tool_folder.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using case_printing::operator<<;

class StandardStreams : public ToolFolder {};

// A reader of standard error that has gone away costs the message, not the conversion.
TEST_F(StandardStreams, StandardErrorWithoutAReader)
{
    REQUIRE_REAL_NODES(folder_state({{"full", "device 1:7"}}));
    create(folder_, {{"in.img", in1000}, {"full", "device 1:7"}});
    EXPECT_EQ(run_tool(folder_, {"in.img", "out.img"}, {.error_reader_gone = true}).status, 0);
    EXPECT_EQ(file_content(folder_ / "out.img"), out1000);
    EXPECT_EQ(run_tool(folder_, {"in.img", "full"}, {.error_reader_gone = true}).status, 10);
}

// With a standard stream closed, a file the run opens may get its descriptor: no message
// may land in it.
struct closed_case {
    const char* name;
    unsigned streams;
};

class ClosedStreams : public ToolFolder, public testing::WithParamInterface<closed_case> {};

TEST_P(ClosedStreams, LeaveTheSameBytes)
{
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
    {"OutputAndError", STANDARD_OUTPUT | STANDARD_ERROR}, // a file opened then lands on 1: moved, never to 2
    {"AllThree", STANDARD_INPUT | STANDARD_OUTPUT | STANDARD_ERROR},
};

INSTANTIATE_TEST_SUITE_P(Output, ClosedStreams, testing::ValuesIn(closed_cases), case_name<closed_case>);

// A signal delivered by strace as a system call of the run begins: an ending signal waits
// until the output is the old image or the whole new one; only SIGKILL can leave the hidden
// new file behind. Written in place (as nobody, in a folder only root may write), the same.
// "@name" stands for the call after which the new file has its hidden name (its link, or
// where it was made with that name, its sync), "@place" for the one that puts it in place
// (the rename, or a new output's link). Where the tool cannot replace by rename, the
// replacing rows run on a new output.
struct signal_case {
    std::string name;
    std::vector<std::string> injected; // strace's -e inject= arguments
    int status;
    bool replaced; // the target holds the new image; otherwise what it held
    enum { none, named_before_placing, named_while_writing } left = none; // a hidden file left
    bool in_place = false;
    std::vector<int> blocked = {}; // by the tool's caller
};

const signal_case signal_cases[] = {
    {"KillAtThePlacing", {"@place:signal=KILL"}, 128 + SIGKILL, false, signal_case::named_before_placing},
    {"KillWhileWriting", {"pwrite64:signal=KILL"}, 128 + SIGKILL, false, signal_case::named_while_writing},
    {"KillAtTheSync", {"fsync:signal=KILL"}, 128 + SIGKILL, false, signal_case::named_while_writing},
    {"TermAtThePlacing", {"@place:signal=TERM"}, 128 + SIGTERM, true},
    {"TermWhileWriting", {"pwrite64:signal=TERM"}, 128 + SIGTERM, true},
    {"IntWhileWriting", {"pwrite64:signal=INT"}, 128 + SIGINT, true},
    {"HupAtTheSync", {"fsync:signal=HUP"}, 128 + SIGHUP, true},
    {"QuitWhileWriting", {"pwrite64:signal=QUIT"}, 128 + SIGQUIT, true},
    {"Usr1WhileWriting", {"pwrite64:signal=USR1"}, 128 + SIGUSR1, true},
    {"Usr2WhileWriting", {"pwrite64:signal=USR2"}, 128 + SIGUSR2, true},
    {"AlrmAfterTheName", {"@name:signal=ALRM"}, 128 + SIGALRM, true},
    {"Rtmin2AtTheSync", {"fsync:signal=36"}, 128 + 36, NANDPREP_HAVE_REALTIME_SIGNALS != 0,
        NANDPREP_HAVE_REALTIME_SIGNALS ? signal_case::none : signal_case::named_while_writing},
    {"RtmaxAtTheSync", {"fsync:signal=64"}, 128 + 64, NANDPREP_HAVE_REALTIME_SIGNALS != 0,
        NANDPREP_HAVE_REALTIME_SIGNALS ? signal_case::none : signal_case::named_while_writing},
    // Sent by another process, the signals a fault raises wait like the rest.
    {"AbrtAfterTheName", {"@name:signal=ABRT"}, 128 + SIGABRT, true},
    {"BusAfterTheName", {"@name:signal=BUS"}, 128 + SIGBUS, true},
    {"FpeAfterTheName", {"@name:signal=FPE"}, 128 + SIGFPE, true},
    {"IllAfterTheName", {"@name:signal=ILL"}, 128 + SIGILL, true},
    {"SegvAfterTheName", {"@name:signal=SEGV"}, 128 + SIGSEGV, true},
    {"SysAfterTheName", {"@name:signal=SYS"}, 128 + SIGSYS, true},
    {"TrapAfterTheName", {"@name:signal=TRAP"}, 128 + SIGTRAP, true},
    // The two the C library keeps for itself, which Linux's own call holds; without it the
    // run ends at once, its hidden name made.
    {"Signal32AfterTheName", {"@name:signal=32"}, 128 + 32, NANDPREP_HAVE_RT_SIGPROCMASK != 0,
        NANDPREP_HAVE_RT_SIGPROCMASK ? signal_case::none : signal_case::named_before_placing},
    {"Signal33AfterTheName", {"@name:signal=33"}, 128 + 33, NANDPREP_HAVE_RT_SIGPROCMASK != 0,
        NANDPREP_HAVE_RT_SIGPROCMASK ? signal_case::none : signal_case::named_before_placing},
    // SIGPIPE and SIGXFSZ, blocked for the whole run so that a write fails instead, never end
    // it: sent by another process they are lost, and the run ends as it would without them.
    {"PipeAfterTheName", {"@name:signal=PIPE"}, 0, true},
    {"XfszWhileWriting", {"pwrite64:signal=XFSZ"}, 0, true},
    // A signal the caller blocked stays blocked: the run ends as it would without it.
    {"TermBlockedByTheCaller", {"pwrite64:signal=TERM"}, 0, true, signal_case::none, false, {SIGTERM}},
    // The failed rename removes the hidden file before the held signal ends the run.
    {"TermWhileWritingThenThePlacingFails", {"pwrite64:signal=TERM", "@place:error=EIO"}, 128 + SIGTERM, false},
    {"InPlaceTermWhileWriting", {"pwrite64:signal=TERM"}, 128 + SIGTERM, true, signal_case::none, true},
    {"InPlaceAbrtAfterTheWrite", {"fsync:signal=ABRT"}, 128 + SIGABRT, true, signal_case::none, true},
    {"InPlaceUsr2AtTheCut", {"ftruncate:signal=USR2"}, 128 + SIGUSR2, true, signal_case::none, true},
    {"InPlaceHupAtTheLastSync", {"fsync:signal=HUP:when=2"}, 128 + SIGHUP, true, signal_case::none, true},
    // Those of timers and of a file's readiness end a run too, and wait while it writes in place.
    {"InPlaceXcpuWhileWriting", {"pwrite64:signal=XCPU"}, 128 + SIGXCPU, true, signal_case::none, true},
    {"InPlaceVtalrmAtTheCut", {"ftruncate:signal=VTALRM"}, 128 + SIGVTALRM, true, signal_case::none, true},
    {"InPlaceProfAtTheFirstSync", {"fsync:signal=PROF"}, 128 + SIGPROF, true, signal_case::none, true},
    {"InPlaceIoWhileWriting", {"pwrite64:signal=IO"}, 128 + SIGIO, true, signal_case::none, true},
};

class Signals : public Mounted, public testing::WithParamInterface<signal_case> {};

std::string with_calls(std::string injected, bool existing)
{
    const bool named_first = existing || !UNNAMED_NEW_FILE;
    for (const auto& [mark, call] : {std::pair{"@name", UNNAMED_NEW_FILE ? "linkat" : "fsync"},
             std::pair{"@place", named_first ? "renameat" : "linkat"}}) {
        if (injected.starts_with(mark))
            injected.replace(0, std::string(mark).size(), call);
    }
    return injected;
}

TEST_P(Signals, LeaveTheOldImageOrTheWholeNewOne)
{
    REQUIRE_OR_SKIP(have_strace(), "strace is not installed");
    const signal_case& c = GetParam();
    REQUIRE_OR_SKIP(!c.in_place || (private_ && mount_tmpfs(folder_, "size=1m,mode=0555")), mount_failure());
    const bool existing = c.in_place || REPLACES_BY_RENAME;
    const std::string old_image = c.in_place ? in8192 : existing ? older : "missing"; // longer: the rewrite cuts it
    create(folder_, {{"in.img", in1000}});
    if (existing) {
        create(folder_, {{"out.img", old_image}});
        fs::permissions(folder_ / "out.img", fs::perms(0666));
    }
    std::vector<std::string> runner = {"strace", "-o", "/dev/null"};
    for (const auto& injected : c.injected)
        runner.insert(runner.end(), {"-e", "inject=" + with_calls(injected, existing)});
    const tool_run run = run_tool(folder_, {"in.img", "out.img"},
        {.user = c.in_place ? NOBODY : -1, .blocked = c.blocked,
            .tool = c.in_place ? tool_for_another_user() : fs::path(), .runner = runner});
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(file_content(folder_ / "in.img"), in1000);
    const std::string left = fs::exists(folder_ / "out.img") ? file_content(folder_ / "out.img") : "missing";
    EXPECT_EQ(left, c.replaced ? out1000 : old_image);
    std::size_t others = 0;
    for (const auto& entry : fs::directory_iterator(folder_)) {
        const std::string name = entry.path().filename().string();
        if (name != "in.img" && name != "out.img") {
            EXPECT_TRUE(name.starts_with(".out.img.")) << name;
            ++others;
        }
    }
    const bool named_first = existing || !UNNAMED_NEW_FILE;
    const bool hidden_left = (c.left == signal_case::named_before_placing && named_first)
        || (c.left == signal_case::named_while_writing && !UNNAMED_NEW_FILE && !c.in_place);
    EXPECT_EQ(others, hidden_left ? 1U : 0U);
}

INSTANTIATE_TEST_SUITE_P(Output, Signals, testing::ValuesIn(signal_cases), case_name<signal_case>);

} // namespace
