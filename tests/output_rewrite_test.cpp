// SPDX-FileCopyrightText: 2026 the nandprep developers
// SPDX-License-Identifier: MIT
// Where the system refuses a step of the replace, the output is rewritten in place: on real
// full disks and file size limits, bind-mounted files, sticky, append-only and overlay
// folders, a full inode table, many runs at once, a file swapped after it was judged, a lock
// held by another run, and a failure at each late step, what it leaves is the old file or
// exactly the new image.
#include "tests/output_support.hpp"
#include "tests/run_tool.hpp"
#include "tests/test_support.hpp"
#include "tests/tool_folder.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using case_printing::operator<<;

const std::string in600 = as_text(boot_image(600));
const std::string out712 = as_text(with_chain_loader(boot_image(600), 2));
const std::string copying = "nandprep: no chain loader needed for 'in.img', file unchanged.\n";
const std::string cut_short = inserting + "nandprep: Could not write 'out.img'\n";
const std::string cut_in_place = inserting + "nandprep: Could not write 'in.img'\n";

// The user may write the output but not its folder: no new file can be made, so it is
// rewritten in place, and a run that cannot write it whole leaves it byte for byte as it was.
struct fallback_case {
    std::string name;
    std::string input;
    std::string output; // out.img before the run; empty when it is the input itself
    bool full_disk;
    long file_size_limit;
    int status;
    std::string err;
    std::string converted = out1000;
    fs::perms mode = fs::perms(0666); // of the file rewritten
    bool kept_by_the_reservation = false; // alone: without it the run fails and the file may not be whole
    fs::perms left_mode = fs::perms::unknown; // after the run, where it is not `mode`
};

// tmpfs gives a file whole pages: on a full disk, only an image longer than the pages the
// old file has needs room (8304 bytes, three pages, over one or two).
const fallback_case fallback_cases[] = {
    {"FullDisk", in8192, older, true, -1, 10, cut_short, out8192},
    {"FileSizeLimit", in1000, older, false, 600, 10, cut_short},
    {"FileSizeLimitOneByteShort", in1000, older, false, 1111, 10, cut_short},
    {"FileSizeLimitOfTheImagesLength", in1000, older, false, 1112, 0, inserting},
    {"InPlaceOnAFullDisk", in8192, "", true, -1, 10, cut_in_place, out8192},
    {"InPlaceUnderAFileSizeLimit", in1000, "", false, 1111, 10, cut_in_place},
    {"OverALongerFile", in1000, in8192, false, -1, 0, inserting},
    {"OverALongerFileOnAFullDisk", in1000, in8192, true, -1, 0, inserting},
    {"InPlace", in1000, "", false, -1, 0, inserting},
    {"OverAOneByteFile", in1000, "x", false, -1, 0, inserting}, // its one old byte read whole
    // Readable by nobody, so its old bytes cannot be kept: written whole all the same, and on
    // a full disk only the reservation keeps it whole.
    {"WriteOnly", in1000, older, false, -1, 0, inserting, out1000, fs::perms(0222)},
    {"WriteOnlyOnAFullDisk", in8192, older, true, -1, 10, cut_short, out8192, fs::perms(0222), true},
    // Root's set-id bits, which nobody's write clears as the kernel does for any write of theirs.
    {"SetIdBitsOfAnotherUsersFile", in1000, older, false, -1, 0, inserting, out1000, fs::perms(06777), false,
        fs::perms(0777)},
};

class InPlaceFallback : public Mounted, public testing::WithParamInterface<fallback_case> {};

TEST_P(InPlaceFallback, LeavesTheOldFileOrExactlyTheNewImage)
{
    REQUIRE_OR_SKIP(private_ && mount_tmpfs(folder_, "size=64k,mode=0555"), mount_failure());
    const fallback_case& c = GetParam();
    const bool in_place = c.output.empty();
    const std::string target = in_place ? "in.img" : "out.img";
    create(folder_, {{"in.img", c.input}});
    if (!in_place)
        create(folder_, {{"out.img", c.output}});
    fs::permissions(folder_ / target, c.mode);
    folder_state before = state_of(folder_);
    if (c.full_disk)
        before.entries["filler"] = filler(fill(folder_ / "filler"));
    const tool_run run = run_tool(folder_, {"in.img", target},
        {.file_size_limit = c.file_size_limit, .user = NOBODY, .tool = tool_for_another_user()});
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err, c.err);
    folder_state after = before;
    if (c.status == 0)
        after.entries[target] = c.converted;
    if (c.kept_by_the_reservation && !RESERVES_ROOM)
        after.entries[target] = state_of(folder_).entries[target];
    EXPECT_EQ(state_of(folder_), after);
    EXPECT_EQ(fs::status(folder_ / target).permissions(), c.left_mode == fs::perms::unknown ? c.mode : c.left_mode);
}

INSTANTIATE_TEST_SUITE_P(Output, InPlaceFallback, testing::ValuesIn(fallback_cases), case_name<fallback_case>);

// A failure at a late step of a rewrite in place (strace makes the call fail): the old file
// comes back, every byte and its length, before the cut and, while the tool kept the whole of
// it, after the cut too, and what came back is synced. An old file longer than that, once cut,
// is left as exactly the new image. Run as nobody in a folder only root may write.
struct late_failure_case {
    std::string name;
    std::string old_content;
    std::vector<std::string> injected;
    std::string left;
    long file_size_limit = -1;
    std::string calls = ""; // its calls on the output in order, where they show what was put back
    int status = 10;
    unsigned closed_streams = NO_STREAMS; // standard input closed: the old file is opened on 0
};

// The call that locks the file, the first one on it (strace's name).
const std::string lock_call = NANDPREP_HAVE_FLOCK ? "flock" : "fcntl";
const std::string old8304 = as_text(boot_image(8304));
const std::string in20000 = as_text(boot_image(20000));

const late_failure_case late_failure_cases[] = {
    {"TheWrite", old8304, {"pwrite64:error=EIO"}, old8304},
    {"TheFirstSync", old8304, {"fsync:error=EIO:when=1"}, old8304},
    {"TheCut", old8304, {"ftruncate:error=EIO"}, old8304},
    {"TheCutOnce", old8304, {"ftruncate:error=EIO:when=1"}, old8304, -1,
        lock_call + " pread64 pwrite64 fsync ftruncate pwrite64 ftruncate fsync close"},
    {"TheSyncAfterTheCut", old8304, {"fsync:error=EIO:when=2"}, old8304, -1,
        lock_call + " pread64 pwrite64 fsync ftruncate fsync pwrite64 fsync close"},
    {"TheFirstSyncOverALongFile", in20000, {"fsync:error=EIO:when=1"}, in20000},
    {"TheCutOfALongFile", in20000, {"ftruncate:error=EIO"}, in20000},
    {"TheSyncAfterTheCutOfALongFile", in20000, {"fsync:error=EIO:when=2"}, out712},
    {"TheSyncOfAFileItGrew", older, {"fsync:error=ENOSPC"}, older},
    // The old file cannot be written whole again: it is left as exactly the new image.
    {"TheSyncAfterTheCutUnderAFileSizeLimit", old8304, {"fsync:error=EIO:when=2"}, out712, 4096},
    {"TheSyncAfterTheCutThenAFullDisk", old8304, {"fsync:error=EIO:when=2", "pwrite64:error=ENOSPC:when=2"}, out712,
        -1, lock_call + " pread64 pwrite64 fsync ftruncate fsync pwrite64 pwrite64 ftruncate fsync close"},
    // Once synced, the image stands whole: a close that fails (as NFS reports a late write) fails the run.
    {"TheClose", old8304, {"close:error=EIO"}, out712},
    // The old file shrank since it was judged (strace makes its read come back empty): nothing
    // is written, also where a call before was interrupted and retried.
    {"TheReadOfAFileThatShrank", old8304, {"pread64:retval=0"}, old8304},
    {"TheReadOfAFileThatShrankAfterAnInterruptedLock", old8304, {lock_call + ":error=EINTR:when=1", "pread64:retval=0"},
        old8304},
    // Interrupted calls are made again: the run goes on.
    {"AnInterruptedLock", old8304, {lock_call + ":error=EINTR:when=1"}, out712, -1, "", 0},
    {"AnInterruptedRead", old8304, {"pread64:error=EINTR:when=1"}, out712, -1, "", 0},
    // No set-id bits to keep: the mode is left alone, and a failure to set it cannot fail the run.
    {"AModeThatCannotBeSet", old8304, {"fchmod:error=EIO"}, out712, -1, "", 0},
    // Standard input closed, the old file is opened on descriptor 0: read and kept all the same.
    {"StandardInputClosed", old8304, {}, out712, -1, "", 0, STANDARD_INPUT},
    {"TheFirstSyncWithStandardInputClosed", old8304, {"fsync:error=EIO:when=1"}, old8304, -1, "", 10, STANDARD_INPUT},
};

class LateFailure : public Mounted, public testing::WithParamInterface<late_failure_case> {};

TEST_P(LateFailure, LeavesTheOldFileOrExactlyTheNewImage)
{
    REQUIRE_OR_SKIP(have_strace(), "strace is not installed");
    REQUIRE_OR_SKIP(private_ && mount_tmpfs(folder_, "size=1m,mode=0555"), mount_failure());
    const late_failure_case& c = GetParam();
    create(folder_, {{"in.img", in600}, {"out.img", c.old_content}});
    fs::permissions(folder_ / "out.img", fs::perms(0666));
    fs::create_directory(base_ / "logs");
    fs::permissions(base_ / "logs", fs::perms(0777)); // strace runs as the tool's user
    const fs::path log = base_ / "logs" / "calls.log";
    // Only the calls on the output, the only ones tampered with; a run that hangs is ended.
    std::vector<std::string> runner = {"timeout", "-s", "KILL", "20", "strace", "-o", log.string(), "-P",
        (folder_ / "out.img").string(), "-e", "trace=" + lock_call + ",pread64,pwrite64,fchmod,fsync,ftruncate,close"};
    for (const auto& injected : c.injected)
        runner.insert(runner.end(), {"-e", "inject=" + injected});
    const tool_run run = run_tool(folder_, {"in.img", "out.img"},
        {.file_size_limit = c.file_size_limit, .user = NOBODY, .tool = tool_for_another_user(), .runner = runner,
            .closed_streams = c.closed_streams});
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_TRUE(run.err.ends_with(c.status == 0 ? "chain loader for 'in.img'.\n" : "Could not write 'out.img'\n"))
        << run.err;
    EXPECT_EQ(state_of(folder_), folder_state({{"in.img", in600}, {"out.img", c.left}}));
    if (!c.calls.empty()) {
        EXPECT_EQ(joined(calls_of(log)), c.calls);
    }
}

INSTANTIATE_TEST_SUITE_P(Output, LateFailure, testing::ValuesIn(late_failure_cases), case_name<late_failure_case>);

struct full_disk_case {
    std::string name;
    folder_state files; // before the run, and after it too
    std::vector<std::string> arguments;
    std::string err;
    std::string target = ""; // an existing file, which a rewrite in place writes into its own pages
    std::string converted = out1000;
};


const full_disk_case full_disk_cases[] = {
    {"InPlace", {{"in.img", in1000}}, {"in.img", "in.img"}, cut_in_place, "in.img"},
    {"CopyInPlace", {{"in.img", in512}}, {"in.img", "in.img"}, copying + "nandprep: Could not write 'in.img'\n", "in.img", in512},
    {"OverALargerOutput", {{"in.img", in1000}, {"out.img", in8192}}, {"in.img", "out.img"}, cut_short, "out.img"},
    {"OverASmallerOutput", {{"in.img", in1000}, {"out.img", older}}, {"in.img", "out.img"}, cut_short, "out.img"},
    {"ThroughALink", {{"in.img", in1000}, {"out.img", "link to real.img"}, {"real.img", older}},
        {"in.img", "out.img"}, cut_short, "real.img"},
    {"NewOutput", {{"in.img", in1000}}, {"in.img", "out.img"}, cut_short},
};

// The folder is a tmpfs of a few pages, filled up before the run: the new output cannot be
// written, and nothing is written in its place either. Where the tool does not replace by
// rename, an existing output is rewritten in its own pages, which the image fits.
class FullDisk : public Mounted, public testing::WithParamInterface<full_disk_case> {};

TEST_P(FullDisk, LeavesTheTargetAsItWas)
{
    REQUIRE_OR_SKIP(private_ && mount_tmpfs(folder_, "size=64k"), mount_failure());
    const full_disk_case& c = GetParam();
    create(folder_, c.files);
    folder_state after = c.files;
    after.entries["filler"] = filler(fill(folder_ / "filler"));
    ASSERT_GT(after.entries["filler"].size(), 0U);
    const tool_run run = run_tool(folder_, c.arguments);
    const bool rewritten = !c.target.empty() && !REPLACES_BY_RENAME;
    if (rewritten)
        after.entries[c.target] = c.converted;
    EXPECT_EQ(run.err, rewritten ? c.err.substr(0, c.err.find('\n') + 1) : c.err);
    EXPECT_EQ(run.status, rewritten ? 0 : 10);
    EXPECT_EQ(state_of(folder_), after);
}

INSTANTIATE_TEST_SUITE_P(Output, FullDisk, testing::ValuesIn(full_disk_cases), case_name<full_disk_case>);

class Refusals : public Mounted {};

// A single file mounted over the output, as a container's volume is: the rename gets EBUSY,
// and the file is rewritten where it is. With the folder read-only no new file can be made.
TEST_F(Refusals, BindMountedOutput)
{
    REQUIRE_OR_SKIP(private_, mount_failure());
    for (const bool read_only_folder : {false, true}) {
        SCOPED_TRACE(read_only_folder ? "read-only folder" : "writable folder");
        create(folder_, {{"in.img", in1000}, {"out.img", ""}});
        write_file(base_ / "volume.img", older);
        if (read_only_folder) {
            ASSERT_EQ(mount(folder_.c_str(), folder_.c_str(), nullptr, MS_BIND, nullptr), 0);
            ASSERT_EQ(mount(nullptr, folder_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
        }
        ASSERT_EQ(mount((base_ / "volume.img").c_str(), (folder_ / "out.img").c_str(), nullptr, MS_BIND, nullptr), 0);
        const tool_run run = run_tool(folder_, {"in.img", "out.img"});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(file_content(base_ / "volume.img"), out1000);
        EXPECT_EQ(state_of(folder_), folder_state({{"in.img", in1000}, {"out.img", out1000}}));
        umount2((folder_ / "out.img").c_str(), MNT_DETACH);
        if (read_only_folder)
            umount2(folder_.c_str(), MNT_DETACH);
        fs::remove_all(folder_ / "in.img");
        fs::remove_all(folder_ / "out.img");
    }
}

// Another user's writable file in a sticky world-writable folder may not be renamed over.
TEST_F(Refusals, StickyFolder)
{
    REQUIRE_OR_SKIP(geteuid() == 0, "another user's file needs root");
    create(folder_, {{"in.img", in1000}, {"out.img", older}});
    fs::permissions(folder_, fs::perms(01777));
    fs::permissions(folder_ / "out.img", fs::perms(0666));
    const tool_run run = run_tool(folder_, {"in.img", "out.img"}, {.user = NOBODY, .tool = tool_for_another_user()});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(state_of(folder_), folder_state({{"in.img", in1000}, {"out.img", out1000}}));
}

// A name made in an append-only folder could never be removed: the file is rewritten there,
// also where the user may write and search the folder but not list it.
TEST_F(Refusals, AppendOnlyFolder)
{
    REQUIRE_OR_SKIP(private_ && mount_ext4(base_ / "ext4.img", folder_), mount_failure());
    fs::remove_all(folder_ / "lost+found");
    const fs::path tool = tool_for_another_user();
    for (const bool listable : {true, false}) {
        SCOPED_TRACE(listable ? "as root" : "as nobody, in a folder it may not list");
        create(folder_, {{"in.img", in1000}, {"out.img", older}});
        ASSERT_EQ(chown((folder_ / "out.img").c_str(), NOBODY, NOBODY), 0);
        fs::permissions(folder_, fs::perms(listable ? 0755 : 0333));
        ASSERT_EQ(std::system(("chattr +a '" + folder_.string() + "'").c_str()), 0);
        const tool_run run = run_tool(folder_, {"in.img", "out.img"}, {.user = listable ? -1 : NOBODY, .tool = tool});
        EXPECT_EQ(std::system(("chattr -a '" + folder_.string() + "'").c_str()), 0);
        fs::permissions(folder_, fs::perms(0755));
        const bool reached = listable || REACHES_UNLISTED_FOLDERS;
        EXPECT_EQ(run.status, reached ? 0 : 10) << run.err;
        EXPECT_EQ(state_of(folder_), folder_state({{"in.img", in1000}, {"out.img", reached ? out1000 : older}}));
        fs::remove(folder_ / "out.img");
        fs::remove(folder_ / "in.img");
    }
    // Without /proc a new output's hidden name is made with the file, and there it could never
    // be removed after a failure: such a new output is refused, nothing made. (A build that
    // cannot tell an append-only folder makes the name, which a failure may leave.)
    if (!NANDPREP_TELLS_APPEND_ONLY)
        return;
    create(folder_, {{"in.img", in1000}});
    ASSERT_TRUE(mount_tmpfs("/proc", "size=4k")) << mount_failure();
    const proc_put_back back;
    ASSERT_EQ(std::system(("chattr +a '" + folder_.string() + "'").c_str()), 0);
    const tool_run run = run_tool(folder_, {"in.img", "new.img"});
    EXPECT_EQ(std::system(("chattr -a '" + folder_.string() + "'").c_str()), 0);
    EXPECT_EQ(run.status, 10);
    EXPECT_EQ(run.err, "nandprep: Could not open 'new.img' for writing\n");
    EXPECT_EQ(state_of(folder_), folder_state({{"in.img", in1000}}));
}

// A refused run on an overlay never copies the output up: the length is checked against the
// file size limit, the soft one the kernel applies, before the file is opened.
TEST_F(Refusals, OverlayKeepsItsUpperLayerEmpty)
{
    REQUIRE_OR_SKIP(private_, mount_failure());
    const fs::path tool = tool_for_another_user();
    for (const bool soft_only : {false, true}) {
        SCOPED_TRACE(soft_only ? "a soft limit under an unlimited hard one" : "soft and hard limits alike");
        for (const char* layer : {"lower", "upper", "work"}) {
            fs::remove_all(base_ / layer);
            fs::create_directory(base_ / layer);
        }
        create(base_ / "lower", {{"in.img", in1000}, {"out.img", older}});
        fs::permissions(base_ / "lower" / "out.img", fs::perms(0666));
        fs::permissions(base_ / "lower", fs::perms(0555));
        const std::string layers = "lowerdir=" + (base_ / "lower").string() + ",upperdir=" + (base_ / "upper").string()
            + ",workdir=" + (base_ / "work").string();
        ASSERT_EQ(mount("overlay", folder_.c_str(), "overlay", 0, layers.c_str()), 0);
        const tool_run run = run_tool(folder_, {"in.img", "out.img"},
            {.file_size_limit = 600, .soft_limit_only = soft_only, .user = NOBODY, .tool = tool});
        EXPECT_EQ(run.status, 10);
        EXPECT_EQ(file_content(folder_ / "out.img"), older);
        EXPECT_EQ(state_of(base_ / "upper"), folder_state());
        umount2(folder_.c_str(), MNT_DETACH);
        fs::permissions(base_ / "lower", fs::perms(0755));
    }
}

// No inode is left for a new file: the output is rewritten in place.
TEST_F(Refusals, FullInodeTable)
{
    REQUIRE_OR_SKIP(private_ && mount_tmpfs(folder_, "size=1m,nr_inodes=8"), mount_failure());
    create(folder_, {{"in.img", in1000}, {"out.img", older}});
    int fillers = 0;
    for (int made = 0; made < 16; ++made) {
        const int file = open((folder_ / ("f" + std::to_string(made))).c_str(), O_WRONLY | O_CREAT, 0644);
        if (file < 0)
            break;
        close(file);
        ++fillers;
    }
    ASSERT_LT(fillers, 16) << "the inode table did not fill";
    const tool_run run = run_tool(folder_, {"in.img", "out.img"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(file_content(folder_ / "out.img"), out1000);
    EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), fillers + 2);
}

// As nobody: a read-only output in a folder it may write is refused, and left as it was.
TEST_F(Refusals, ReadOnlyOutputInAWritableFolder)
{
    REQUIRE_OR_SKIP(geteuid() == 0, "running as another user needs root");
    create(folder_, {{"in.img", in1000}, {"out.img", older}});
    ASSERT_EQ(chown((folder_ / "out.img").c_str(), NOBODY, NOBODY), 0);
    fs::permissions(folder_ / "out.img", fs::perms(0444));
    fs::permissions(folder_, fs::perms(0777));
    const tool_run run = run_tool(folder_, {"in.img", "out.img"}, {.user = NOBODY, .tool = tool_for_another_user()});
    EXPECT_EQ(run.status, 10);
    EXPECT_EQ(run.err, "nandprep: Could not open 'out.img' for writing\n");
    EXPECT_EQ(state_of(folder_), folder_state({{"in.img", in1000}, {"out.img", older}}));
}

// Many runs rewriting one file in place at once: each holds the lock from its first byte to
// its last, so the file ends as one whole image, never a mix of two lengths.
TEST_F(Refusals, ConcurrentRewritesLeaveOneWholeImage)
{
    REQUIRE_OR_SKIP(geteuid() == 0, "running as another user needs root");
    // Inputs whose outputs fill exactly k blocks, and 100 bytes less: both carry the count k.
    std::vector<std::string> outputs;
    std::vector<std::vector<std::string>> runs;
    for (std::uint8_t blocks = 2; blocks <= 16; ++blocks) {
        for (const std::size_t less : {0U, 100U}) {
            const bytes image = boot_image(512U * blocks - 112U - less);
            const std::string name = "in" + std::to_string(image.size()) + ".img";
            write_file(folder_ / name, as_text(image));
            outputs.push_back(as_text(with_chain_loader(image, blocks)));
            runs.push_back({name, "out.img"});
        }
    }
    create(folder_, {{"out.img", in8192}});
    fs::permissions(folder_ / "out.img", fs::perms(0666));
    fs::permissions(folder_, fs::perms(0555));
    for (const int status : run_together(folder_, runs, {.user = NOBODY, .tool = tool_for_another_user()}))
        EXPECT_EQ(status, 0);
    const std::string left = file_content(folder_ / "out.img");
    EXPECT_NE(std::find(outputs.begin(), outputs.end(), left), outputs.end()) << left.size() << " bytes";
    fs::permissions(folder_, fs::perms(0755));
}

// A run that waits for another's lock has changed nothing, and can still be stopped: the
// ending signals are held only once it holds the lock, also where it comes to the rewrite
// after its new file was refused the rename. Here a lock of the test's own, of the kind the
// tool takes, is held, and the run is sent SIGTERM as soon as it waits for it.
TEST_F(Refusals, RunWaitingForTheLockCanBeStopped)
{
    REQUIRE_OR_SKIP(geteuid() == 0 && have_strace(), "running as another user needs root; and strace");
    const fs::path tool = tool_for_another_user();
    // A run that held SIGTERM while it waited would wait until this ends it.
    const std::vector<std::string> guard = {"timeout", "-s", "KILL", "60"};
    std::vector<std::string> refusing = guard;
    refusing.insert(refusing.end(), {"strace", "-o", "/dev/null", "-e", "inject=renameat:error=EXDEV"});
    const struct {
        const char* way;
        int user;
        fs::perms folder_mode;
        std::vector<std::string> runner;
    } ways[] = {
        {"a folder it may not write", NOBODY, fs::perms(0555), guard},
        {"its new file refused the rename", -1, fs::perms(0755), refusing},
    };
    for (const auto& w : ways) {
        SCOPED_TRACE(w.way);
        fs::permissions(folder_, fs::perms(0755));
        fs::remove(folder_ / "out.img");
        create(folder_, {{"in.img", in1000}, {"out.img", older}});
        fs::permissions(folder_ / "out.img", fs::perms(0666));
        fs::permissions(folder_, w.folder_mode);
        held_lock lock(folder_ / "out.img", NANDPREP_HAVE_FLOCK ? held_lock::by_flock : held_lock::by_record,
            held_lock::stop_it);
        ASSERT_TRUE(lock.held());
        const tool_run run = run_tool(folder_, {"in.img", "out.img"}, {.user = w.user, .tool = tool, .runner = w.runner});
        EXPECT_TRUE(lock.release()) << "the run never waited for the lock";
        EXPECT_EQ(run.status, 128 + SIGTERM) << run.err;
        EXPECT_EQ(state_of(folder_), folder_state({{"in.img", in1000}, {"out.img", older}}));
    }
    fs::permissions(folder_, fs::perms(0755));
}

// The process `parent` started, or 0. Processes come and go while /proc is read: an entry
// gone meanwhile is passed over, never an error.
pid_t child_of(pid_t parent)
{
    std::error_code error;
    for (fs::directory_iterator entry("/proc", error), end; !error && entry != end; entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::string stat = file_content(entry->path() / "stat");
        const std::size_t after_name = stat.rfind(')');
        long ppid = 0;
        char state = 0;
        if (after_name != std::string::npos && std::sscanf(stat.c_str() + after_name + 1, " %c %ld", &state, &ppid) == 2
            && ppid == parent)
            return static_cast<pid_t>(std::stol(name));
    }
    return 0;
}

// Whether the process is held in a write to its standard error, as the kernel shows it.
bool writing_to_standard_error(pid_t process)
{
    std::istringstream call(file_content("/proc/" + std::to_string(process) + "/syscall"));
    long number = -1;
    std::string descriptor;
    return call >> number >> descriptor && number == SYS_write && descriptor == "0x2";
}

// A failed rewrite (here its room cannot be had on a full disk, or where it is not reserved
// the write fails) lets go of the output's lock before its message: a standard error that
// blocks (a pipe nobody drains, with room for the first message alone) holds the run there,
// and meanwhile another process takes the lock at once.
TEST_F(Refusals, AFailedRewriteLetsGoOfItsLockBeforeItsMessage)
{
    REQUIRE_OR_SKIP(geteuid() == 0, "another user needs root");
    REQUIRE_OR_SKIP(private_ && mount_tmpfs(folder_, "size=64k,mode=0555"), mount_failure());
    create(folder_, {{"in.img", in8192}, {"out.img", older}});
    fs::permissions(folder_ / "out.img", fs::perms(0666));
    const fs::path tool = tool_for_another_user();
    fill(folder_ / "filler");
    int error[2];
    ASSERT_EQ(pipe2(error, O_CLOEXEC), 0);
    const std::string first = "nandprep: inserting chain loader for 'in.img'.\n";
    const std::string filler(static_cast<std::size_t>(fcntl(error[1], F_GETPIPE_SZ)) - first.size(), 'e');
    ASSERT_EQ(write(error[1], filler.data(), filler.size()), static_cast<ssize_t>(filler.size()));
    const pid_t runner = fork();
    if (runner == 0)
        _exit(run_tool(folder_, {"in.img", "out.img"}, {.user = NOBODY, .tool = tool, .error_descriptor = error[1]}).status);
    close(error[1]);
    int status = 0;
    pid_t run = 0;
    while (waitpid(runner, &status, WNOHANG) == 0 && (run == 0 || !writing_to_standard_error(run))) {
        run = run == 0 ? child_of(runner) : run;
        usleep(5000); // until the run is held in its second message
    }
    const int file = open((folder_ / "out.img").c_str(), O_RDWR | O_CLOEXEC);
    struct flock whole_file {};
    whole_file.l_type = F_WRLCK;
    whole_file.l_whence = SEEK_SET;
    const bool taken = NANDPREP_HAVE_FLOCK ? flock(file, LOCK_EX | LOCK_NB) == 0 : fcntl(file, F_SETLK, &whole_file) == 0;
    close(file);
    std::string said;
    char chunk[4096];
    for (ssize_t got; (got = read(error[0], chunk, sizeof chunk)) > 0;)
        said.append(chunk, static_cast<std::size_t>(got));
    close(error[0]);
    waitpid(runner, &status, 0);
    EXPECT_TRUE(taken) << "the run held the lock while it waited to say it failed";
    EXPECT_EQ(said, filler + first + "nandprep: Could not write 'out.img'\n");
    EXPECT_EQ(WEXITSTATUS(status), 10);
    EXPECT_EQ(file_content(folder_ / "out.img"), older);
}

// The file rewritten is the one that was judged: swapped after the look (while strace holds
// the run at its permission check) for a link, another file, a hard link of a file the user
// may write, a link to the judged file itself moved away, or a FIFO, it is left alone, and so
// is the other; a write-only file swapped for a FIFO never holds the run.
TEST_F(Refusals, SwappedTargetIsNeverWrittenThrough)
{
    REQUIRE_OR_SKIP(geteuid() == 0 && have_strace(), "running as another user needs root, and strace");
    const fs::path tool = tool_for_another_user();
    const struct {
        std::string swap;
        fs::perms mode; // of the file judged, and of what takes its place
    } cases[] = {
        {"a link", fs::perms(0666)},
        {"another file", fs::perms(0666)},
        {"a hard link", fs::perms(0666)},
        {"a link to the file judged", fs::perms(0666)},
        {"a FIFO", fs::perms(0222)},
        {"a file of another filesystem with its inode number, mounted over it", fs::perms(0666)},
    };
    const fs::path other = base_ / "other";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.swap);
        const bool mounted = c.swap.ends_with("mounted over it");
        fs::permissions(folder_, fs::perms(0755));
        for (const auto& entry : fs::directory_iterator(folder_))
            fs::remove_all(entry.path());
        fs::remove(base_ / "judged.img");
        if (mounted) { // two new tmpfs number their files alike
            fs::create_directory(other);
            REQUIRE_OR_SKIP(private_ && mount_tmpfs(folder_, "size=64k") && mount_tmpfs(other, "size=64k"),
                mount_failure());
            create(other, {{"in.img", in1000}, {"out.img", "the victim"}});
            fs::permissions(other / "out.img", fs::perms(0666));
        }
        create(folder_, {{"in.img", in1000}, {"out.img", older}});
        if (mounted) {
            ASSERT_EQ(stat_of(folder_ / "out.img").st_ino, stat_of(other / "out.img").st_ino);
        }
        write_file(base_ / "victim.img", "the victim");
        fs::permissions(base_ / "victim.img", fs::perms(0666));
        fs::permissions(folder_ / "out.img", c.mode);
        fs::permissions(folder_, fs::perms(0555));
        const fs::path log = base_ / "logs" / "calls.log"; // strace runs as nobody
        fs::create_directory(log.parent_path());
        fs::permissions(log.parent_path(), fs::perms(0777));
        const pid_t swapper = swap_while_held(log, [&] {
            if (mounted)
                return mount((other / "out.img").c_str(), (folder_ / "out.img").c_str(), nullptr, MS_BIND, nullptr);
            if (c.swap == "a link to the file judged") {
                fs::rename(folder_ / "out.img", base_ / "judged.img");
                fs::create_symlink(base_ / "judged.img", folder_ / "out.img");
                return 0;
            }
            fs::remove(folder_ / "out.img");
            if (c.swap == "a link")
                fs::create_symlink(base_ / "victim.img", folder_ / "out.img");
            else if (c.swap == "a hard link")
                fs::create_hard_link(base_ / "victim.img", folder_ / "out.img");
            else if (c.swap == "a FIFO" && mkfifo((folder_ / "out.img").c_str(), 0) == 0)
                fs::permissions(folder_ / "out.img", c.mode); // writable by nobody, past the umask
            else
                write_file(folder_ / "out.img", "another file");
            return 0;
        });
        const tool_run run = run_tool(folder_, {"in.img", "out.img"}, {.user = NOBODY, .tool = tool,
            .runner = {"timeout", "-s", "KILL", "60", "strace", "-o", log.string(), "-e", "trace=faccessat2,faccessat",
                "-e", "inject=faccessat2,faccessat:delay_exit=800000:when=1"}});
        const bool swap_made = swapped(swapper, log);
        EXPECT_TRUE(swap_made) << "the swap was not made while the run was held";
        EXPECT_EQ(run.status, 10) << run.err;
        EXPECT_TRUE(run.err.ends_with("nandprep: Could not write 'out.img'\n")) << run.err;
        EXPECT_EQ(file_content(base_ / "victim.img"), "the victim");
        if (c.swap == "another file") {
            EXPECT_EQ(file_content(folder_ / "out.img"), "another file");
        }
        if (c.swap == "a link to the file judged") {
            EXPECT_EQ(file_content(base_ / "judged.img"), older);
        }
        if (mounted) {
            EXPECT_TRUE(swap_made) << "the bind mount failed";
            EXPECT_EQ(file_content(other / "out.img"), "the victim");
            umount2((folder_ / "out.img").c_str(), MNT_DETACH);
            umount2(folder_.c_str(), MNT_DETACH);
            umount2(other.c_str(), MNT_DETACH);
        }
    }
    fs::permissions(folder_, fs::perms(0755));
}

} // namespace
