// SPDX-FileCopyrightText: 2026 the nandprep developers
// SPDX-License-Identifier: MIT
// Where the system refuses a step of the replace, and what the output keeps: the fallback in
// place on real full disks and file size limits, bind-mounted files, sticky and append-only
// folders, ACLs and attributes, the order of the durable steps, and a kill at every call.
#include "tests/own_mounts.hpp"
#include "tests/run_tool.hpp"
#include "tests/test_support.hpp"
#include "tests/tool_folder.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using case_printing::operator<<;

constexpr int NOBODY = 65534;
const std::string in1000 = as_text(boot_image(1000));
const std::string in8192 = as_text(boot_image(8192));
const std::string out1000 = as_text(with_chain_loader(boot_image(1000), 3));
const std::string older = "an older output";
const std::string inserting = "nandprep: inserting chain loader for 'in.img'.\n";

std::string command_output(const std::string& command)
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

ino_t inode_of(const fs::path& path)
{
    struct stat status {};
    stat(path.c_str(), &status);
    return status.st_ino;
}

// A folder of its own filesystem, in a mount namespace of the test's own.
class Mounted : public ToolFolder {
protected:
    void SetUp() override
    {
        ToolFolder::SetUp();
        fs::permissions(base_, fs::perms(0755)); // another user must reach the folder
        private_ = private_mounts();
    }

    void TearDown() override
    {
        umount2(folder_.c_str(), MNT_DETACH);
        ToolFolder::TearDown();
    }

    bool private_ = false;
};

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
};

const std::string cut_short = inserting + "nandprep: Could not write 'out.img'\n";
const std::string cut_in_place = inserting + "nandprep: Could not write 'in.img'\n";

const std::string out8192 = as_text(with_chain_loader(boot_image(8192), 17));

// tmpfs gives a file whole pages: on a full disk, only an image longer than the pages the
// old file has needs room (8304 bytes, three pages, over one or two).
const fallback_case fallback_cases[] = {
    {"FullDisk", in8192, older, true, -1, 10, cut_short, out8192},
    {"FileSizeLimit", in1000, older, false, 600, 10, cut_short},
    {"InPlaceOnAFullDisk", in8192, "", true, -1, 10, cut_in_place, out8192},
    {"InPlaceUnderAFileSizeLimit", in1000, "", false, 1111, 10, cut_in_place},
    {"OverALongerFile", in1000, in8192, false, -1, 0, inserting},
    {"OverALongerFileOnAFullDisk", in1000, in8192, true, -1, 0, inserting},
    {"InPlace", in1000, "", false, -1, 0, inserting},
    // Unreadable, so its old bytes cannot be kept: only the reservation keeps it whole.
    {"WriteOnlyOnAFullDisk", in8192, older, true, -1, 10, cut_short, out8192, fs::perms(0222)},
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
        before.entries["filler"] = fill(folder_ / "filler");
    const fs::path tool = base_ / "nandprep";
    fs::copy_file(NANDPREP_PATH, tool);
    const tool_run run = run_tool(folder_, {"in.img", target},
        {.file_size_limit = c.file_size_limit, .user = NOBODY, .tool = tool});
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err, c.err);
    folder_state after = before;
    if (c.status == 0)
        after.entries[target] = c.converted;
    EXPECT_EQ(state_of(folder_), after);
}

INSTANTIATE_TEST_SUITE_P(Output, InPlaceFallback, testing::ValuesIn(fallback_cases), case_name<fallback_case>);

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
    const fs::path tool = base_ / "nandprep";
    fs::copy_file(NANDPREP_PATH, tool);
    const tool_run run = run_tool(folder_, {"in.img", "out.img"}, {.user = NOBODY, .tool = tool});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(state_of(folder_), folder_state({{"in.img", in1000}, {"out.img", out1000}}));
}

// A name made in an append-only folder could never be removed: the file is rewritten there.
TEST_F(Refusals, AppendOnlyFolder)
{
    REQUIRE_OR_SKIP(private_ && mount_ext4(base_ / "ext4.img", folder_), mount_failure());
    fs::remove_all(folder_ / "lost+found");
    create(folder_, {{"in.img", in1000}, {"out.img", older}});
    ASSERT_EQ(std::system(("chattr +a '" + folder_.string() + "'").c_str()), 0);
    const tool_run run = run_tool(folder_, {"in.img", "out.img"});
    EXPECT_EQ(std::system(("chattr -a '" + folder_.string() + "'").c_str()), 0);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(state_of(folder_), folder_state({{"in.img", in1000}, {"out.img", out1000}}));
}

// A refused run on an overlay never copies the output up: the length is checked against the
// file size limit before the file is opened.
TEST_F(Refusals, OverlayKeepsItsUpperLayerEmpty)
{
    REQUIRE_OR_SKIP(private_, mount_failure());
    for (const char* layer : {"lower", "upper", "work"})
        fs::create_directory(base_ / layer);
    create(base_ / "lower", {{"in.img", in1000}, {"out.img", older}});
    fs::permissions(base_ / "lower" / "out.img", fs::perms(0666));
    fs::permissions(base_ / "lower", fs::perms(0555));
    const std::string layers = "lowerdir=" + (base_ / "lower").string() + ",upperdir=" + (base_ / "upper").string()
        + ",workdir=" + (base_ / "work").string();
    ASSERT_EQ(mount("overlay", folder_.c_str(), "overlay", 0, layers.c_str()), 0);
    const fs::path tool = base_ / "nandprep";
    fs::copy_file(NANDPREP_PATH, tool);
    const tool_run run = run_tool(folder_, {"in.img", "out.img"}, {.file_size_limit = 600, .user = NOBODY, .tool = tool});
    EXPECT_EQ(run.status, 10);
    EXPECT_EQ(file_content(folder_ / "out.img"), older);
    EXPECT_EQ(state_of(base_ / "upper"), folder_state());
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

// Many runs rewriting one file in place at once: each holds the lock from its first byte to
// its last, so the file ends as one whole image, never a mix of two lengths.
TEST_F(Refusals, ConcurrentRewritesLeaveOneWholeImage)
{
    REQUIRE_OR_SKIP(geteuid() == 0, "running as another user needs root");
    constexpr int RUNS = 40;
    std::vector<std::string> outputs;
    for (int run = 0; run < RUNS; ++run) {
        const bytes image = boot_image(513 + 97 * static_cast<std::size_t>(run));
        write_file(folder_ / ("in" + std::to_string(run) + ".img"), as_text(image));
        outputs.push_back(as_text(with_chain_loader(image, static_cast<std::uint8_t>((image.size() / 2 + 56 + 255) / 256))));
    }
    create(folder_, {{"out.img", in8192}});
    fs::permissions(folder_ / "out.img", fs::perms(0666));
    fs::permissions(folder_, fs::perms(0555));
    const fs::path tool = base_ / "nandprep";
    fs::copy_file(NANDPREP_PATH, tool);
    const std::string script = "failed=0; for i in $(seq 0 " + std::to_string(RUNS - 1)
        + "); do \"$0\" in$i.img out.img 2>/dev/null & done; for job in $(jobs -p); do wait $job || failed=1; done; exit $failed";
    const tool_run run = run_tool(folder_, {}, {.user = NOBODY, .tool = tool, .runner = {"sh", "-c", script}});
    EXPECT_EQ(run.status, 0);
    const std::string left = file_content(folder_ / "out.img");
    EXPECT_NE(std::find(outputs.begin(), outputs.end(), left), outputs.end()) << left.size() << " bytes";
    fs::permissions(folder_, fs::perms(0755));
}

// The file rewritten is the one that was judged: swapped for a link or another file after the
// look (a delay at the permission check leaves time), it is left alone and so is the other.
TEST_F(Refusals, SwappedTargetIsNeverWrittenThrough)
{
    REQUIRE_OR_SKIP(geteuid() == 0 && have_strace(), "running as another user needs root, and strace");
    const fs::path tool = base_ / "nandprep";
    fs::copy_file(NANDPREP_PATH, tool);
    for (const bool by_a_link : {true, false}) {
        SCOPED_TRACE(by_a_link ? "a link" : "another file");
        fs::permissions(folder_, fs::perms(0755));
        for (const auto& entry : fs::directory_iterator(folder_))
            fs::remove_all(entry.path());
        create(folder_, {{"in.img", in1000}, {"out.img", older}});
        write_file(base_ / "victim.img", "the victim");
        fs::permissions(base_ / "victim.img", fs::perms(0666));
        fs::permissions(folder_ / "out.img", fs::perms(0666));
        fs::permissions(folder_, fs::perms(0555));
        const pid_t swapper = fork();
        if (swapper == 0) {
            usleep(300000); // the run is held at its permission check
            fs::remove(folder_ / "out.img");
            if (by_a_link)
                fs::create_symlink(base_ / "victim.img", folder_ / "out.img");
            else
                write_file(folder_ / "out.img", "another file");
            _exit(0);
        }
        const tool_run run = run_tool(folder_, {"in.img", "out.img"}, {.user = NOBODY, .tool = tool,
            .runner = {"strace", "-o", "/dev/null", "-e", "trace=faccessat2,faccessat",
                "-e", "inject=faccessat2,faccessat:delay_exit=800000"}});
        int swapper_status = 0;
        waitpid(swapper, &swapper_status, 0);
        EXPECT_EQ(run.status, 10) << run.err;
        EXPECT_TRUE(run.err.ends_with("nandprep: Could not write 'out.img'\n")) << run.err;
        EXPECT_EQ(file_content(base_ / "victim.img"), "the victim");
        if (!by_a_link) {
            EXPECT_EQ(file_content(folder_ / "out.img"), "another file");
        }
    }
    fs::permissions(folder_, fs::perms(0755));
}

class Rights : public ToolFolder {};

// The ACL (a named user, the owning group below the mask) and two user attributes are the
// same after the replace, which made a new file.
TEST_F(Rights, AclAndUserAttributesAreKept)
{
    REQUIRE_OR_SKIP(std::system("setfacl --version >/dev/null 2>&1 && setfattr --version >/dev/null 2>&1") == 0,
        "setfacl and setfattr (packages acl and attr) are not installed");
    create(folder_, {{"in.img", in1000}, {"out.img", older}});
    const std::string out = "'" + (folder_ / "out.img").string() + "'";
    ASSERT_EQ(std::system(("setfacl -m u:nobody:rw,g::r,m::rw " + out + " && setfattr -n user.first -v one " + out
                              + " && setfattr -n user.second -v two " + out).c_str()), 0);
    const std::string rights = "getfacl -c " + out + " 2>/dev/null; getfattr -d " + out + " 2>/dev/null | tail -n +2";
    const std::string before = command_output(rights);
    ASSERT_NE(before.find("group::r--"), std::string::npos) << before;
    ASSERT_NE(before.find("user.second=\"two\""), std::string::npos) << before;
    const ino_t old_inode = inode_of(folder_ / "out.img");
    const tool_run run = run_tool(folder_, {"in.img", "out.img"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(file_content(folder_ / "out.img"), out1000);
    EXPECT_NE(inode_of(folder_ / "out.img"), old_inode) << "replaced by rename";
    EXPECT_EQ(command_output(rights), before);
}

TEST_F(Rights, SetIdBitsAndOwnerAreKept)
{
    REQUIRE_OR_SKIP(geteuid() == 0, "giving a file to another user needs root");
    create(folder_, {{"in.img", in1000}, {"out.img", older}});
    ASSERT_EQ(chown((folder_ / "out.img").c_str(), NOBODY, NOBODY), 0);
    ASSERT_EQ(chmod((folder_ / "out.img").c_str(), 06755), 0);
    EXPECT_EQ(run_tool(folder_, {"in.img", "out.img"}).status, 0);
    struct stat status {};
    ASSERT_EQ(stat((folder_ / "out.img").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 06755U);
    EXPECT_EQ(status.st_uid, static_cast<uid_t>(NOBODY));
    EXPECT_EQ(status.st_gid, static_cast<gid_t>(NOBODY));
}

// A user who may not give the file back to its owner keeps its group, which is one of theirs.
TEST_F(Rights, GroupIsKeptWhereTheOwnerCannotBe)
{
    REQUIRE_OR_SKIP(geteuid() == 0, "another user's file needs root");
    fs::permissions(base_, fs::perms(0755));
    fs::permissions(folder_, fs::perms(0777));
    create(folder_, {{"in.img", in1000}, {"out.img", older}});
    ASSERT_EQ(chown((folder_ / "out.img").c_str(), 0, NOBODY), 0);
    ASSERT_EQ(chmod((folder_ / "out.img").c_str(), 0664), 0);
    const fs::path tool = base_ / "nandprep";
    fs::copy_file(NANDPREP_PATH, tool);
    EXPECT_EQ(run_tool(folder_, {"in.img", "out.img"}, {.user = NOBODY, .tool = tool}).status, 0);
    struct stat status {};
    ASSERT_EQ(stat((folder_ / "out.img").c_str(), &status), 0);
    EXPECT_EQ(status.st_gid, static_cast<gid_t>(NOBODY));
    EXPECT_EQ(status.st_mode & 07777, 0664U);
    EXPECT_EQ(file_content(folder_ / "out.img"), out1000);
}

// A write-only output, as its owner sees it, is replaced and stays write-only.
TEST_F(Rights, WriteOnlyOutput)
{
    REQUIRE_OR_SKIP(geteuid() == 0, "running as another user needs root");
    fs::permissions(base_, fs::perms(0755));
    fs::permissions(folder_, fs::perms(0777));
    create(folder_, {{"in.img", in1000}, {"out.img", older}});
    ASSERT_EQ(chown((folder_ / "out.img").c_str(), NOBODY, NOBODY), 0);
    ASSERT_EQ(chmod((folder_ / "out.img").c_str(), 0200), 0);
    const fs::path tool = base_ / "nandprep";
    fs::copy_file(NANDPREP_PATH, tool);
    EXPECT_EQ(run_tool(folder_, {"in.img", "out.img"}, {.user = NOBODY, .tool = tool}).status, 0);
    EXPECT_EQ(fs::status(folder_ / "out.img").permissions(), fs::perms(0200));
    EXPECT_EQ(file_content(folder_ / "out.img"), out1000);
}

// A watcher that flashes whatever is closed after writing never sees the old file so.
TEST_F(Rights, WatcherSeesNoWriteOfTheOldFile)
{
    create(folder_, {{"in.img", in1000}, {"out.img", older}});
    const int watch = inotify_init1(IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, (folder_ / "out.img").c_str(), IN_CLOSE_WRITE | IN_MODIFY | IN_OPEN), 0);
    EXPECT_EQ(run_tool(folder_, {"in.img", "out.img"}).status, 0);
    alignas(inotify_event) char events[4096];
    const ssize_t got = read(watch, events, sizeof events);
    close(watch);
    for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
        EXPECT_EQ(event->mask & (IN_CLOSE_WRITE | IN_MODIFY | IN_OPEN), 0U) << "the old file was opened or written";
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
    EXPECT_EQ(file_content(folder_ / "out.img"), out1000);
}

// The system calls a run makes, as strace names them, one a line.
std::vector<std::string> calls_of(const fs::path& log)
{
    std::vector<std::string> calls;
    std::istringstream in(file_content(log));
    for (std::string line; std::getline(in, line);) {
        const std::size_t open = line.find('(');
        if (open != std::string::npos && !line.starts_with("+++") && !line.starts_with("---"))
            calls.push_back(line.substr(0, open));
    }
    return calls;
}

std::string joined(const std::vector<std::string>& words)
{
    std::string text;
    for (const auto& word : words)
        text += (text.empty() ? "" : " ") + word;
    return text;
}

class Durability : public ToolFolder {};

// The new file is synced before it gets a name, the folder after the rename or the link.
TEST_F(Durability, SyncsTheFileBeforeTheRenameAndTheFolderAfter)
{
    REQUIRE_OR_SKIP(have_strace(), "strace is not installed");
    const fs::path log = base_ / "calls.log";
    const struct {
        const char* name;
        folder_state files;
        std::string order;
    } cases[] = {
        {"replacement", {{"in.img", in1000}, {"out.img", older}}, "pwrite64 fsync linkat renameat fsync"},
        {"new output", {{"in.img", in1000}}, "pwrite64 fsync linkat fsync"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder_);
        fs::create_directory(folder_);
        create(folder_, c.files);
        const tool_run run = run_tool(folder_, {"in.img", "out.img"},
            {.runner = {"strace", "-o", log.string(), "-e", "trace=pwrite64,fsync,linkat,renameat"}});
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(joined(calls_of(log)), c.order);
        EXPECT_EQ(file_content(folder_ / "out.img"), out1000);
    }
}

// The new file is made unnamed and unreadable by others; a hidden name is only ever made
// with O_EXCL, which no planted link gets past.
TEST_F(Durability, NewFileIsPrivateUntilItIsWhole)
{
    REQUIRE_OR_SKIP(have_strace(), "strace is not installed");
    create(folder_, {{"in.img", in1000}, {"out.img", older}});
    const fs::path log = base_ / "calls.log";
    EXPECT_EQ(run_tool(folder_, {"in.img", "out.img"},
                  {.runner = {"strace", "-o", log.string(), "-e", "trace=openat,linkat"}}).status, 0);
    const std::string calls = file_content(log);
    EXPECT_NE(calls.find("O_WRONLY|O_CLOEXEC|O_TMPFILE, 0600)"), std::string::npos) << calls;
    EXPECT_EQ(calls.find("\"out.img\", O_W"), std::string::npos) << "the old file was opened for writing";
}

// Where the filesystem has no O_TMPFILE (refused here by strace), the new file gets a hidden
// name at once: made with O_CREAT | O_EXCL and mode 0600, and renamed into place.
TEST_F(Durability, HiddenNameWhereThereIsNoUnnamedFile)
{
    REQUIRE_OR_SKIP(have_strace(), "strace is not installed");
    create(folder_, {{"in.img", in1000}, {"out.img", older}});
    const fs::path log = base_ / "calls.log";
    const std::vector<std::string> trace = {"strace", "-o", log.string(), "-e", "trace=openat"};
    ASSERT_EQ(run_tool(folder_, {"in.img", "out.img"}, {.runner = trace}).status, 0);
    std::size_t line = 0; // each line is one openat: the unnamed file's is the line-th
    bool unnamed = false;
    std::istringstream in(file_content(log));
    for (std::string text; !unnamed && std::getline(in, text);) {
        ++line;
        unnamed = text.find("O_TMPFILE") != std::string::npos;
    }
    ASSERT_TRUE(unnamed);
    create(folder_, {{"out.img", older}});
    std::vector<std::string> refused = trace;
    refused.insert(refused.end(), {"-e", "inject=openat:error=EOPNOTSUPP:when=" + std::to_string(line)});
    const tool_run run = run_tool(folder_, {"in.img", "out.img"}, {.runner = refused});
    EXPECT_EQ(run.status, 0) << run.err;
    const std::string named = file_content(log);
    EXPECT_NE(named.find("O_TMPFILE, 0600) = -1 EOPNOTSUPP"), std::string::npos) << named;
    EXPECT_NE(named.find("\", O_WRONLY|O_CREAT|O_EXCL|O_NOCTTY|O_NOFOLLOW|O_CLOEXEC, 0600) = "), std::string::npos) << named;
    EXPECT_EQ(state_of(folder_), folder_state({{"in.img", in1000}, {"out.img", out1000}}));
}

// SIGKILL at each system call of a run, one run per call: the output is the old image or the
// whole new one, and nothing is left beside it but after a kill at the rename itself.
struct kill_case {
    std::string name;
    folder_state files;
    std::vector<std::string> arguments;
    std::string target;
    std::string old_content;
    int user;
};

class KillAtEveryCall : public Mounted, public testing::WithParamInterface<kill_case> {};

TEST_P(KillAtEveryCall, LeavesTheOldImageOrTheWholeNewOne)
{
    REQUIRE_OR_SKIP(have_strace(), "strace is not installed");
    const kill_case& c = GetParam();
    REQUIRE_OR_SKIP(c.user < 0 || (private_ && mount_tmpfs(folder_, "size=1m,mode=0555")), mount_failure());
    fs::create_directory(base_ / "logs");
    fs::permissions(base_ / "logs", fs::perms(0777)); // strace runs as the tool's user
    const fs::path log = base_ / "logs" / "calls.log";
    const fs::path tool = base_ / "nandprep";
    fs::copy_file(NANDPREP_PATH, tool);
    const auto reset = [&] {
        for (const auto& entry : fs::directory_iterator(folder_))
            fs::remove_all(entry.path());
        create(folder_, c.files);
        if (fs::exists(folder_ / c.target))
            fs::permissions(folder_ / c.target, fs::perms(0666));
    };
    reset();
    const run_options traced = {.user = c.user, .tool = tool, .runner = {"strace", "-o", log.string()}};
    ASSERT_EQ(run_tool(folder_, c.arguments, traced).status, 0);
    std::map<std::string, int> seen;
    int kills = 0;
    const std::vector<std::string> calls = calls_of(log);
    // A kill after the hidden name is made and before the rename leaves that name behind.
    const auto linked = std::find(calls.begin(), calls.end(), "linkat") - calls.begin();
    const auto renamed = std::find(calls.begin(), calls.end(), "renameat") - calls.begin();
    for (std::size_t at = 0; at < calls.size(); ++at) {
        const std::string& call = calls[at];
        if (call == "exit_group")
            continue;
        const int occurrence = ++seen[call];
        SCOPED_TRACE(call + " #" + std::to_string(occurrence));
        reset();
        const tool_run run = run_tool(folder_, c.arguments,
            {.user = c.user, .tool = tool,
                .runner = {"strace", "-o", "/dev/null", "-e", "trace=" + call,
                    "-e", "inject=" + call + ":signal=KILL:when=" + std::to_string(occurrence)}});
        const std::string left = fs::exists(folder_ / c.target) ? file_content(folder_ / c.target) : "missing";
        EXPECT_TRUE(left == c.old_content || left == out1000) << "status " << run.status << ", " << left.size() << " bytes";
        std::size_t others = 0;
        for (const auto& entry : fs::directory_iterator(folder_))
            others += entry.path().filename() != c.target && entry.path().filename() != "in.img";
        const auto here = static_cast<std::ptrdiff_t>(at);
        EXPECT_EQ(others, linked < here && here <= renamed && renamed < static_cast<std::ptrdiff_t>(calls.size()) ? 1U : 0U);
        ++kills;
    }
    EXPECT_GT(kills, 30);
    std::printf("%d runs killed, one at each system call\n", kills);
}

const kill_case kill_cases[] = {
    {"Replacement", {{"in.img", in1000}, {"out.img", older}}, {"in.img", "out.img"}, "out.img", older, -1},
    {"NewOutput", {{"in.img", in1000}}, {"in.img", "out.img"}, "out.img", "missing", -1},
    {"InPlace", {{"in.img", in1000}}, {"in.img", "in.img"}, "in.img", in1000, -1},
    {"RewriteInPlace", {{"in.img", in1000}, {"out.img", older}}, {"in.img", "out.img"}, "out.img", older, NOBODY},
};

INSTANTIATE_TEST_SUITE_P(Output, KillAtEveryCall, testing::ValuesIn(kill_cases), case_name<kill_case>);

} // namespace

namespace {

class Names : public ToolFolder {};

// Only the last name must fit a folder: a path of 4095 bytes and a name of 255 bytes are
// replaced by rename, and so is a name whose hidden cut would fall inside a letter.
TEST_F(Names, LongPathsAndNamesAreReplacedByRename)
{
    const std::string letter = "\xC3\xA9"; // é, two bytes
    const struct {
        const char* name;
        std::string file;
        std::size_t folders; // of 250 bytes each, before the file's name
    } cases[] = {
        {"255-byte name", std::string(255, 'n'), 0},
        {"letters across the cut", std::string(246, 'n') + letter + letter + "n", 0},
        {"a letter at byte 200", std::string(199, 'n') + letter + std::string(40, 'n'), 0},
        {"4095-byte path", std::string(4095 - 16 * 251, 'n'), 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int top = open(folder_.c_str(), O_RDONLY | O_DIRECTORY);
        int at = dup(top);
        std::string path;
        for (std::size_t level = 0; level < c.folders; ++level) {
            const std::string part = std::string(249, 'd') + static_cast<char>('a' + level);
            ASSERT_EQ(mkdirat(at, part.c_str(), 0755), 0);
            const int next = openat(at, part.c_str(), O_RDONLY | O_DIRECTORY);
            close(at);
            at = next;
            path += part + "/";
        }
        path += c.file;
        ASSERT_LE(path.size(), 4095U);
        const int old = openat(at, c.file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(old, 0);
        ASSERT_EQ(write(old, older.data(), older.size()), static_cast<ssize_t>(older.size()));
        close(old);
        struct stat before {};
        fstatat(at, c.file.c_str(), &before, 0);
        write_file(folder_ / "in.img", in1000);
        const tool_run run = run_tool(folder_, {"in.img", path});
        EXPECT_EQ(run.status, 0) << run.err;
        char content[2048] = {};
        const int now = openat(at, c.file.c_str(), O_RDONLY);
        const ssize_t got = read(now, content, sizeof content);
        struct stat after {};
        fstat(now, &after);
        close(now);
        EXPECT_EQ(std::string(content, static_cast<std::size_t>(std::max<ssize_t>(got, 0))), out1000);
        EXPECT_NE(after.st_ino, before.st_ino) << "replaced by rename";
        std::size_t entries = 0;
        for (const auto& entry : fs::directory_iterator(folder_))
            entries += entry.path().filename() != "in.img";
        EXPECT_EQ(entries, 1U);
        close(at);
        close(top);
        // rm works down the tree by relative names; std::filesystem before GCC 11 cannot.
        EXPECT_EQ(std::system(("rm -rf '" + folder_.string() + "'").c_str()), 0);
        fs::create_directory(folder_);
    }
}

// The kernel follows 40 links and no more; so does the tool, each relative to its folder.
TEST_F(Names, FortyLinksAreFollowedAndFortyOneRefused)
{
    for (const int links : {40, 41}) {
        SCOPED_TRACE(links);
        fs::create_directory(folder_ / "a");
        fs::create_directory(folder_ / "b");
        write_file(folder_ / "in.img", in1000);
        write_file(folder_ / "real.img", older);
        // Across two folders: a/l1 -> ../b/l2 -> ../a/l3 ... -> the last -> ../real.img
        const auto link_path = [](int link) {
            std::string name = std::to_string(link);
            name.insert(name.begin(), 'l'); // not "l" + ..., which draws a false -Wrestrict from g++ 12 at -O3
            return fs::path(link % 2 == 1 ? "a" : "b") / name;
        };
        for (int link = 1; link <= links; ++link) {
            const fs::path next = link == links ? fs::path("../real.img") : ".." / link_path(link + 1);
            fs::create_symlink(next, folder_ / link_path(link));
        }
        const tool_run run = run_tool(folder_, {"in.img", "a/l1"});
        if (links == 40) {
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(file_content(folder_ / "real.img"), out1000);
        } else {
            EXPECT_EQ(run.status, 10);
            EXPECT_EQ(run.err, "nandprep: Could not open 'a/l1' for writing\n");
            EXPECT_EQ(file_content(folder_ / "real.img"), older);
        }
        fs::remove_all(folder_);
        fs::create_directory(folder_);
    }
}

class Direct : public ToolFolder {};

// Standard output as the output: a pipe, and a file whose name is gone, are written as they
// are. The test's shell keeps the deleted file open and shows what it holds afterwards. The
// tool is given a link of the test's own to /proc/self/fd/1, as /dev/stdout is, and never
// /dev/stdout itself, which a faulty build could replace.
TEST_F(Direct, StandardOutputOnAPipeAndOnADeletedFile)
{
    create(folder_, {{"in.img", in1000}, {"stdout", "link to /proc/self/fd/1"}});
    const tool_run piped = run_tool(folder_, {"in.img", "stdout"});
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(piped.out, out1000);
    const fs::path captured = base_ / "captured";
    const tool_run deleted = run_tool(folder_, {"in.img", "stdout"},
        {.runner = {"sh", "-c", "exec 3<\"$0\"; rm \"$0\"; \"$@\"; status=$?; cat <&3 >&2; exit $status",
             captured.string()},
            .output_file = captured});
    EXPECT_EQ(deleted.status, 0);
    EXPECT_TRUE(deleted.err.ends_with("'in.img'.\n" + out1000)) << deleted.err.size() << " bytes";
    EXPECT_FALSE(fs::exists(captured));
    EXPECT_EQ(state_of(folder_), folder_state({{"in.img", in1000}, {"stdout", "link to /proc/self/fd/1"}}));
}

// A FIFO whose reader comes late gets the whole image; a SIGTERM during a direct write is not
// held: it ends the run as it would any program.
TEST_F(Direct, FifoWhoseReaderComesLateAndSigtermWhileWriting)
{
    REQUIRE_OR_SKIP(have_strace(), "strace is not installed");
    create(folder_, {{"in.img", in1000}, {"out.fifo", "fifo"}});
    for (const bool terminated : {false, true}) {
        SCOPED_TRACE(terminated ? "SIGTERM at the write" : "a late reader");
        const fs::path received = base_ / "received";
        const pid_t reader = fork();
        if (reader == 0) {
            alarm(60);
            usleep(200000); // the tool is waiting in its open by now
            const int fifo = open((folder_ / "out.fifo").c_str(), O_RDONLY);
            const int copy = open(received.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            char chunk[4096];
            for (ssize_t got; (got = read(fifo, chunk, sizeof chunk)) > 0;)
                (void)!write(copy, chunk, static_cast<std::size_t>(got));
            _exit(0);
        }
        run_options options;
        if (terminated) // the first write is the message, the second the image
            options.runner = {"strace", "-o", "/dev/null", "-e", "trace=write", "-e", "inject=write:signal=TERM:when=2"};
        const tool_run run = run_tool(folder_, {"in.img", "out.fifo"}, options);
        int reader_status = 0;
        waitpid(reader, &reader_status, 0);
        EXPECT_EQ(run.status, terminated ? 128 + 15 : 0);
        if (!terminated) { // a terminated run may or may not have written before it ended
            EXPECT_EQ(file_content(received), out1000);
        }
        EXPECT_EQ(state_of(folder_), folder_state({{"in.img", in1000}, {"out.fifo", "fifo"}}));
    }
}

// A block device shorter than the image (a loop device over a file of the test's own, reached
// through a node the test made) is refused before a byte is written.
TEST_F(Direct, DeviceTooSmallForTheImage)
{
    REQUIRE_OR_SKIP(geteuid() == 0 && std::system("losetup --version >/dev/null 2>&1") == 0,
        "a loop device needs root and losetup");
    const std::string backing = (base_ / "backing").string();
    write_file(backing, std::string(1024, 'x'));
    const std::string device = command_output("losetup --find --show '" + backing + "' 2>/dev/null");
    REQUIRE_OR_SKIP(!device.empty(), "no loop device could be set up");
    struct stat status {};
    stat(device.substr(0, device.size() - 1).c_str(), &status);
    ASSERT_EQ(mknod((folder_ / "small").c_str(), S_IFBLK | 0600, status.st_rdev), 0);
    create(folder_, {{"in.img", in1000}});
    const tool_run run = run_tool(folder_, {"in.img", "small"});
    EXPECT_EQ(std::system(("losetup -d " + device).c_str()), 0);
    EXPECT_EQ(run.status, 10);
    EXPECT_EQ(run.err, inserting + "nandprep: Could not write 'small'\n");
    EXPECT_EQ(file_content(backing), std::string(1024, 'x'));
}

} // namespace
