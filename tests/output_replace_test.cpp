// SPDX-FileCopyrightText: 2026 the nandprep developers
// SPDX-License-Identifier: MIT
// The replace by rename under the real conditions that can lose it or widen it: the old
// file's rights, the order of the durable steps and a power cut right after the run, signals
// at the moments that matter, a kill or a real error at every system call, links another user
// planted, no /proc, long names, closed standard streams and many runs into one output.
#include "tests/output_support.hpp"
#include "tests/run_tool.hpp"
#include "tests/test_support.hpp"
#include "tests/tool_folder.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using case_printing::operator<<;

constexpr int USERS = 100; // Debian's group users, which nobody is not in
constexpr int DAEMON = 1; // and daemon
const std::string in16 = as_text(boot_image(16));
const std::string in1000 = as_text(boot_image(1000));
const std::string in8192 = as_text(boot_image(8192));
const std::string out1000 = as_text(with_chain_loader(boot_image(1000), 3));
const std::string out8192 = as_text(with_chain_loader(boot_image(8192), 17));
const std::string older = "an older output";
const std::string inserting = "nandprep: inserting chain loader for 'in.img'.\n";

bool have_acl_tools()
{
    return std::system("setfacl --version >/dev/null 2>&1 && getfacl --version >/dev/null 2>&1") == 0;
}

std::string quoted(const fs::path& path)
{
    return "'" + path.string() + "'";
}

// The entries beside the ones named: what a run may have left.
std::size_t others_in(const fs::path& folder, const std::vector<std::string>& names)
{
    std::size_t others = 0;
    for (const auto& entry : fs::directory_iterator(folder))
        others += std::find(names.begin(), names.end(), entry.path().filename().string()) == names.end();
    return others;
}

// Who may do what with the file a run leaves: its owner, group and mode exactly the old
// file's, or the run writes it in place; never more than that for anyone.
struct rights_case {
    std::string name;
    int owner;
    int group;
    mode_t mode;
    int user; // who runs the tool; -1 root
    int user_group;
    std::vector<int> user_groups;
    mode_t folder_mode;
    int folder_group; // -1: root's
    std::string folder_default_acl; // setfacl -d -m, before the old file is made; "" none
    bool replaced; // by rename, where the tool replaces so: a new inode; else rewritten in place
    std::vector<std::string> attributes = {}; // the old file's, set by root with no value
    std::vector<std::string> injected = {}; // strace's -e inject= arguments for the run
    std::string acl = ""; // the old file's own, setfacl -m after its mode
};

const rights_case rights_cases[] = {
    {"OwnerGroupAndMode", NOBODY, NOBODY, 0640, -1, -1, {}, 0755, -1, "", true},
    {"ExecutableByAll", NOBODY, NOBODY, 0755, -1, -1, {}, 0755, -1, "", true},
    {"SetIdBits", NOBODY, NOBODY, 06755, -1, -1, {}, 0755, -1, "", true},
    {"StickyBit", NOBODY, NOBODY, 01755, -1, -1, {}, 0755, -1, "", true},
    // The write of a caller without CAP_FSETID clears them; its owner sets them again.
    {"SetIdBitsOfThePlainUsersOwnFile", NOBODY, NOBODY, 04755, NOBODY, -1, {}, 0777, -1, "", true},
    {"SetIdBitsOfAFileRewrittenInPlace", NOBODY, NOBODY, 02755, NOBODY, -1, {}, 0555, -1, "", false},
    {"WriteOnlyForItsOwner", NOBODY, NOBODY, 0200, NOBODY, -1, {}, 0777, -1, "", true},
    // Nobody may not give the new file to root: the file is written where it is.
    {"AnotherOwnersFileOfTheUsersGroup", 0, NOBODY, 0664, NOBODY, -1, {}, 0777, -1, "", false},
    // A group the user is not in: the members of the user's own group must not gain it.
    {"AGroupTheUserIsNotIn", NOBODY, DAEMON, 0640, NOBODY, USERS, {}, 0777, -1, "", false},
    // A set-group-ID folder gives a new file its group; the user is in the old one's.
    {"TheUsersOtherGroupInASetGroupIdFolder", NOBODY, USERS, 0640, NOBODY, NOBODY, {USERS}, 02777, DAEMON, "", true},
    // A folder's default ACL would give the new file an ACL the old one never had.
    {"NoAclWhereTheFolderHasADefaultOne", 0, 0, 0664, -1, -1, {}, 0755, -1, "u:nobody:rwx", true},
    {"NoAclAndNoReadingByOthers", 0, 0, 0640, -1, -1, {}, 0755, -1, "u:nobody:rwx", true},
    // Attributes of its own are no ACL: the one the folder gave the new file goes all the same.
    {"NoAclButOtherAttributes", 0, 0, 0640, -1, -1, {}, 0755, -1, "u:nobody:rwx", true, {"user.kept", "trusted.left"}},
    // Where that ACL cannot be removed, the new file would have it: the old file is rewritten.
    {"AnAclThatCannotBeRemoved", 0, 0, 0640, -1, -1, {}, 0755, -1, "u:nobody:rwx", false, {},
        {"fremovexattr:error=EIO"}},
    // The new file has the folder's, the old file an ACL of its own: the old one's replaces it.
    {"AnAclOfItsOwnWhereTheFolderHasADefaultOne", 0, 0, 0640, -1, -1, {}, 0755, -1, "u:nobody:rwx", true, {}, {},
        "u:daemon:r"},
};

class Rights : public ToolFolder, public testing::WithParamInterface<rights_case> {};

TEST_P(Rights, AreTheOldFilesExactly)
{
    const rights_case& c = GetParam();
    REQUIRE_OR_SKIP(geteuid() == 0, "another user's files need root");
    REQUIRE_OR_SKIP(c.folder_default_acl.empty() || have_acl_tools(), "setfacl and getfacl (package acl) are not installed");
    REQUIRE_OR_SKIP(c.injected.empty() || have_strace(), "strace is not installed");
    const fs::path tool = tool_for_another_user();
    create(folder_, {{"in.img", in1000}});
    const fs::path out = folder_ / "out";
    fs::create_directory(out);
    ASSERT_EQ(chown(out.c_str(), 0, static_cast<gid_t>(c.folder_group < 0 ? 0 : c.folder_group)), 0);
    ASSERT_EQ(chmod(out.c_str(), c.folder_mode), 0);
    const std::string default_acl = "setfacl -d -m " + c.folder_default_acl + " " + quoted(out);
    ASSERT_TRUE(c.folder_default_acl.empty() || std::system(default_acl.c_str()) == 0);
    write_file(out / "out.img", older);
    const std::string no_acl = "setfacl -b " + quoted(out / "out.img"); // the old file has none of its own
    ASSERT_TRUE(c.folder_default_acl.empty() || std::system(no_acl.c_str()) == 0);
    ASSERT_EQ(chown((out / "out.img").c_str(), static_cast<uid_t>(c.owner), static_cast<gid_t>(c.group)), 0);
    ASSERT_EQ(chmod((out / "out.img").c_str(), c.mode), 0);
    const std::string own_acl = "setfacl -m " + c.acl + " " + quoted(out / "out.img");
    ASSERT_TRUE(c.acl.empty() || std::system(own_acl.c_str()) == 0);
    for (const std::string& attribute : c.attributes)
        ASSERT_EQ(setxattr((out / "out.img").c_str(), attribute.c_str(), "", 0, 0), 0) << attribute;
    const std::string acl = "getfacl -cp " + quoted(out / "out.img") + " 2>/dev/null";
    const std::string acl_before = command_output(acl);
    const struct stat before = stat_of(out / "out.img");
    const bool nobody_reads = user_can_open(NOBODY, out / "out.img", false);
    const bool nobody_writes = user_can_open(NOBODY, out / "out.img", true);
    const bool readable = c.user < 0 || user_can_open(c.user, out / "out.img", false); // by the run's user
    std::vector<std::string> runner;
    for (const std::string& injected : c.injected)
        runner.insert(runner.end(), {"-e", "inject=" + injected});
    if (!runner.empty())
        runner.insert(runner.begin(), {"strace", "-o", "/dev/null"});
    const tool_run run = run_tool(folder_, {"in.img", "out/out.img"},
        {.user = c.user, .group = c.user_group, .groups = c.user_groups, .tool = tool, .runner = runner});
    EXPECT_EQ(run.status, 0) << run.err;
    const struct stat after = stat_of(out / "out.img");
    EXPECT_EQ(file_content(out / "out.img"), out1000);
    EXPECT_EQ(after.st_ino != before.st_ino, c.replaced && REPLACES_BY_RENAME && (readable || !OPENS_THE_OLD_FILE));
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(after.st_mode & 07777, c.mode);
    EXPECT_EQ(command_output(acl), acl_before);
    EXPECT_EQ(user_can_open(NOBODY, out / "out.img", false), nobody_reads);
    EXPECT_EQ(user_can_open(NOBODY, out / "out.img", true), nobody_writes);
    EXPECT_EQ(others_in(out, {"out.img"}), 0U);
    char value[8];
    EXPECT_EQ(getxattr((out / "out.img").c_str(), "user.kept", value, sizeof value) == 0,
        std::find(c.attributes.begin(), c.attributes.end(), "user.kept") != c.attributes.end());
}

INSTANTIATE_TEST_SUITE_P(Output, Rights, testing::ValuesIn(rights_cases), case_name<rights_case>);

class Attributes : public Mounted {};

// The ACL (a named user, the owning group below the mask) and two user attributes are the
// same after the replace, which made a new file.
TEST_F(Attributes, AclAndUserAttributesAreKept)
{
    REQUIRE_OR_SKIP(std::system("setfacl --version >/dev/null 2>&1 && setfattr --version >/dev/null 2>&1") == 0,
        "setfacl and setfattr (packages acl and attr) are not installed");
    create(folder_, {{"in.img", in1000}, {"out.img", older}});
    const std::string out = quoted(folder_ / "out.img");
    ASSERT_EQ(std::system(("setfacl -m u:nobody:rw,g::r,m::rw " + out + " && setfattr -n user.first -v one " + out
                              + " && setfattr -n user.second -v two " + out).c_str()), 0);
    const std::string rights = "getfacl -c " + out + " 2>/dev/null; getfattr -d " + out + " 2>/dev/null | tail -n +2";
    const std::string before = command_output(rights);
    ASSERT_NE(before.find("group::r--"), std::string::npos) << before;
    ASSERT_NE(before.find("user.second=\"two\""), std::string::npos) << before;
    const ino_t old_inode = stat_of(folder_ / "out.img").st_ino;
    const tool_run run = run_tool(folder_, {"in.img", "out.img"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(file_content(folder_ / "out.img"), out1000);
    EXPECT_EQ(stat_of(folder_ / "out.img").st_ino != old_inode, REPLACES_BY_RENAME) << "replaced by rename";
    EXPECT_EQ(command_output(rights), before);
}

// A trusted. attribute is never carried to the new file (a security. one, such as a file
// capability, would be a privilege); a user. attribute too large to carry is kept by
// writing the file in place. 4096 bytes fit, 4097 do not, for a value and for the list of
// names alike; an empty value is carried as it is.
TEST_F(Attributes, TrustedOnesNeverCarriedAndTooLargeOnesKeptInPlace)
{
    REQUIRE_OR_SKIP(geteuid() == 0, "trusted. attributes need root");
    REQUIRE_OR_SKIP(private_ && mount_tmpfs(folder_, "size=1m"), mount_failure());
    const std::string longest_name = "user." + std::string(248, 'n'); // and two digits: 255 bytes, 256 listed
    const struct {
        const char* name;
        std::string attribute;
        std::size_t size;
        bool carried;
        bool replaced;
        int count = 1; // attributes of that name, two digits after each where more than one
    } cases[] = {
        {"trusted", "trusted.mark", 8, false, true},
        {"user, 4096 bytes", "user.big", 4096, true, true},
        {"user, 4097 bytes", "user.big", 4097, true, false},
        {"user, empty", "user.empty", 0, true, true},
        {"names of 4096 bytes", longest_name, 1, true, true, 16},
        {"names of 4352 bytes", longest_name, 1, true, false, 17},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        create(folder_, {{"in.img", in1000}, {"out.img", older}});
        const std::string value(c.size, 'v');
        std::vector<std::string> names;
        for (int at = 0; at < c.count; ++at)
            names.push_back(c.count == 1 ? c.attribute : c.attribute + static_cast<char>('0' + at / 10) + static_cast<char>('0' + at % 10));
        for (const std::string& name : names)
            ASSERT_EQ(setxattr((folder_ / "out.img").c_str(), name.c_str(), value.data(), value.size(), 0), 0);
        const ino_t old_inode = stat_of(folder_ / "out.img").st_ino;
        const tool_run run = run_tool(folder_, {"in.img", "out.img"});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(file_content(folder_ / "out.img"), out1000);
        EXPECT_EQ(stat_of(folder_ / "out.img").st_ino != old_inode, c.replaced && REPLACES_BY_RENAME);
        for (const std::string& name : names) {
            std::string read_back(8192, '\0');
            const ssize_t size = getxattr((folder_ / "out.img").c_str(), name.c_str(), read_back.data(), read_back.size());
            const bool kept = c.carried || !REPLACES_BY_RENAME; // written in place, the file keeps them all
            EXPECT_EQ(size >= 0, kept);
            if (kept) {
                EXPECT_EQ(read_back.substr(0, static_cast<std::size_t>(std::max<ssize_t>(size, 0))), value);
            }
        }
        fs::remove(folder_ / "out.img");
    }
}

// A name made in an append-only folder could never be removed: where the folder is one, or
// the tool cannot tell, an existing output is rewritten in place. statx tells; a kernel older
// than statx has the C library answer without the attributes, and the file flags tell; a
// filesystem without file flags (ramfs) has no append-only folders; flags that cannot be read
// tell nothing. A new output needs no name but its own where it is made unnamed.
struct append_case {
    std::string name;
    const char* filesystem;
    bool append_only;
    bool existing;
    std::vector<std::string> injected; // strace's -e inject= arguments
    bool by_rename; // replaced by rename, or a new output made; else rewritten in place
};

const append_case append_cases[] = {
    {"NewOutputInAnAppendOnlyFolder", "tmpfs", true, false, {}, true},
    {"KernelWithoutStatx", "tmpfs", false, true, {"statx:error=ENOSYS"}, true},
    {"AppendOnlyFolderOnAKernelWithoutStatx", "tmpfs", true, true, {"statx:error=ENOSYS"}, false},
    {"FilesystemWithoutFileFlags", "ramfs", false, true, {}, true},
    {"FileFlagsNotSupported", "ramfs", false, true, {"ioctl:error=EOPNOTSUPP"}, true},
    {"FileFlagsAnInvalidRequest", "ramfs", false, true, {"ioctl:error=EINVAL"}, true},
    {"FileFlagsUnreadable", "ramfs", false, true, {"ioctl:error=EIO"}, false},
};

class AppendOnly : public Mounted, public testing::WithParamInterface<append_case> {};

TEST_P(AppendOnly, FolderIsToldOrTheOutputRewrittenInPlace)
{
    const append_case& c = GetParam();
    REQUIRE_OR_SKIP(c.injected.empty() || have_strace(), "strace is not installed");
    REQUIRE_OR_SKIP(!c.append_only || std::system("command -v chattr >/dev/null 2>&1") == 0,
        "chattr (e2fsprogs) is not installed");
    REQUIRE_OR_SKIP(private_, mount_failure());
    REQUIRE_OR_SKIP(mount(c.filesystem, folder_.c_str(), c.filesystem, 0, nullptr) == 0,
        std::string("mounting a ") + c.filesystem + " failed: " + std::strerror(errno));
    // Without an unnamed file the hidden name is made with it: where the tool cannot tell an
    // append-only folder, a new output there would leave that name.
    if (!c.existing && !UNNAMED_NEW_FILE && !NANDPREP_TELLS_APPEND_ONLY)
        return;
    create(folder_, {{"in.img", in1000}});
    if (c.existing)
        create(folder_, {{"out.img", older}});
    const ino_t old_inode = stat_of(folder_ / "out.img").st_ino;
    ASSERT_TRUE(!c.append_only || std::system(("chattr +a " + quoted(folder_)).c_str()) == 0)
        << "chattr (e2fsprogs) could not make the folder append-only";
    std::vector<std::string> runner;
    for (const std::string& injected : c.injected)
        runner.insert(runner.end(), {"-e", "inject=" + injected});
    if (!runner.empty())
        runner.insert(runner.begin(), {"strace", "-o", "/dev/null"});
    const tool_run run = run_tool(folder_, {"in.img", "out.img"}, {.runner = runner});
    const bool made = c.existing || UNNAMED_NEW_FILE; // else refused, before anything is made
    EXPECT_EQ(run.status, made ? 0 : 10) << run.err;
    EXPECT_EQ(state_of(folder_), made ? folder_state({{"in.img", in1000}, {"out.img", out1000}})
                                      : folder_state({{"in.img", in1000}}));
    if (c.existing) {
        EXPECT_EQ(stat_of(folder_ / "out.img").st_ino != old_inode, c.by_rename && REPLACES_BY_RENAME);
    }
    ASSERT_TRUE(!c.append_only || std::system(("chattr -a " + quoted(folder_)).c_str()) == 0);
}

INSTANTIATE_TEST_SUITE_P(Output, AppendOnly, testing::ValuesIn(append_cases), case_name<append_case>);

class Output : public ToolFolder {};

TEST_F(Output, NewOutputGetsTheUmasksMode)
{
    create(folder_, {{"in.img", in1000}});
    for (const auto& [mask, mode] : {std::pair{0027, 0640}, std::pair{0022, 0644}, std::pair{0, 0666}}) {
        SCOPED_TRACE(mask);
        const mode_t previous = umask(static_cast<mode_t>(mask));
        const tool_run run = run_tool(folder_, {"in.img", "out.img"});
        umask(previous);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(fs::status(folder_ / "out.img").permissions(), fs::perms(mode));
        fs::remove(folder_ / "out.img");
    }
}

// A reader of standard error that has gone away costs the message, not the conversion.
TEST_F(Output, StandardErrorWithoutAReader)
{
    REQUIRE_REAL_NODES(folder_state({{"full", "device 1:7"}}));
    create(folder_, {{"in.img", in1000}, {"full", "device 1:7"}});
    EXPECT_EQ(run_tool(folder_, {"in.img", "out.img"}, {.error_reader_gone = true}).status, 0);
    EXPECT_EQ(file_content(folder_ / "out.img"), out1000);
    EXPECT_EQ(run_tool(folder_, {"in.img", "full"}, {.error_reader_gone = true}).status, 10);
}

// Replaced by rename, the other names of a file keep the old image; written in place, they
// have the new one.
TEST_F(Output, HardLinks)
{
    create(folder_, {{"in.img", in1000}, {"out.img", older}});
    fs::create_hard_link(folder_ / "out.img", folder_ / "other.img");
    fs::create_hard_link(folder_ / "in.img", folder_ / "backup.img");
    EXPECT_EQ(run_tool(folder_, {"in.img", "out.img"}).status, 0);
    EXPECT_EQ(run_tool(folder_, {"in.img", "in.img"}).status, 0);
    EXPECT_EQ(state_of(folder_), folder_state({{"in.img", out1000}, {"backup.img", REPLACES_BY_RENAME ? in1000 : out1000},
                                     {"out.img", out1000}, {"other.img", REPLACES_BY_RENAME ? older : out1000}}));
}

// Many runs into one output at once: each replaces it whole, so it ends as one of them.
// Where the tool rewrites an existing output in place, or opens the old file to read its
// attributes, a run that finds the file it judged replaced meanwhile by another run fails,
// and writes nothing.
TEST_F(Output, ConcurrentRunsLeaveOneWholeImage)
{
    constexpr int RUNS = 100;
    std::vector<std::string> outputs;
    std::vector<std::vector<std::string>> runs;
    for (int run = 0; run < RUNS; ++run) {
        const bytes image = boot_image(513 + static_cast<std::size_t>(run));
        write_file(folder_ / ("in" + std::to_string(run) + ".img"), as_text(image));
        outputs.push_back(as_text(with_chain_loader(image, 2)));
        runs.push_back({"in" + std::to_string(run) + ".img", "out.img"});
    }
    for (const int status : run_together(folder_, runs))
        EXPECT_TRUE(status == 0 || ((!REPLACES_BY_RENAME || OPENS_THE_OLD_FILE) && status == 10)) << status;
    const std::string left = file_content(folder_ / "out.img");
    EXPECT_NE(std::find(outputs.begin(), outputs.end(), left), outputs.end());
    EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), RUNS + 1);
}

// A watcher that flashes whatever is closed after writing never sees the old file so, where
// it is replaced by rename, nor sees it opened unless the tool reads its attributes through
// it; written in place, it does.
TEST_F(Output, WatcherSeesNoWriteOfTheOldFile)
{
    create(folder_, {{"in.img", in1000}, {"out.img", older}});
    const int watch = inotify_init1(IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, (folder_ / "out.img").c_str(), IN_CLOSE_WRITE | IN_MODIFY | IN_OPEN), 0);
    EXPECT_EQ(run_tool(folder_, {"in.img", "out.img"}).status, 0);
    alignas(inotify_event) char events[4096];
    const ssize_t got = read(watch, events, sizeof events);
    close(watch);
    bool written = false;
    bool opened = false;
    for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
        written = written || (event->mask & (IN_CLOSE_WRITE | IN_MODIFY)) != 0;
        opened = opened || (event->mask & IN_OPEN) != 0;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
    EXPECT_EQ(written, !REPLACES_BY_RENAME) << "the old file was written";
    EXPECT_EQ(opened, !REPLACES_BY_RENAME || OPENS_THE_OLD_FILE) << "the old file was opened";
    EXPECT_EQ(file_content(folder_ / "out.img"), out1000);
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

class Durability : public Mounted {};

// The new file is synced before it gets a name, the name after; written in place, every new
// byte is synced before the cut and the cut after it. A folder the user may write and search
// but not list cannot be synced by itself: its filesystem is.
TEST_F(Durability, SyncsTheFileBeforeItsNameAndTheNameAfter)
{
    REQUIRE_OR_SKIP(have_strace() && geteuid() == 0, "strace and, for another user, root");
    const fs::path tool = tool_for_another_user();
    fs::create_directory(base_ / "logs");
    fs::permissions(base_ / "logs", fs::perms(0777)); // strace runs as the tool's user
    const fs::path log = base_ / "logs" / "calls.log";
    // Where the tool cannot replace by rename it rewrites in place; without an unnamed file the
    // new file is named as it is made; a folder it may not list it cannot reach without O_PATH,
    // nor make a name durable in without syncfs, where a new output is refused.
    const std::string named = UNNAMED_NEW_FILE ? "linkat " : "";
    const std::string new_output = UNNAMED_NEW_FILE ? "pwrite64 fsync linkat " : "pwrite64 fsync renameat ";
    const std::string replacement = REPLACES_BY_RENAME ? "pwrite64 fsync " + named + "renameat " : "pwrite64 fsync";
    const struct {
        const char* name;
        folder_state files;
        fs::perms folder_mode;
        int user;
        int status;
        std::string order;
        unsigned closed = NO_STREAMS; // the folder is then opened on descriptor 0, and moved
    } cases[] = {
        {"replacement", {{"in.img", in1000}, {"out.img", older}}, fs::perms(0755), -1, 0,
            replacement + (REPLACES_BY_RENAME ? "fsync" : "")},
        {"replacement with standard input closed", {{"in.img", in1000}, {"out.img", older}}, fs::perms(0755), -1, 0,
            replacement + (REPLACES_BY_RENAME ? "fsync" : ""), STANDARD_INPUT},
        {"new output", {{"in.img", in1000}}, fs::perms(0755), -1, 0, new_output + "fsync"},
        {"replacement in a folder it may not list", {{"in.img", in1000}, {"out.img", older}}, fs::perms(0333), NOBODY,
            REACHES_UNLISTED_FOLDERS ? 0 : 10,
            !REACHES_UNLISTED_FOLDERS ? "" : REPLACES_BY_RENAME && SYNCS_UNLISTED_FOLDERS ? replacement + "syncfs" : "pwrite64 fsync"},
        {"new output in a folder it may not list", {{"in.img", in1000}}, fs::perms(0333), NOBODY,
            SYNCS_UNLISTED_FOLDERS ? 0 : 10, SYNCS_UNLISTED_FOLDERS ? new_output + "syncfs" : ""},
        {"rewrite in place over a longer file", {{"in.img", in1000}, {"out.img", in8192}}, fs::perms(0555), NOBODY, 0,
            "pwrite64 fsync ftruncate fsync"},
        {"rewrite in place over a file of its length", {{"in.img", in1000}, {"out.img", out1000}}, fs::perms(0555), NOBODY,
            0, "pwrite64 fsync"}, // nothing to cut
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::permissions(folder_, fs::perms(0755));
        for (const auto& entry : fs::directory_iterator(folder_))
            fs::remove_all(entry.path());
        create(folder_, c.files);
        if (fs::exists(folder_ / "out.img")) {
            ASSERT_EQ(chown((folder_ / "out.img").c_str(), NOBODY, NOBODY), 0);
            fs::permissions(folder_ / "out.img", fs::perms(0666));
        }
        fs::permissions(folder_, c.folder_mode);
        fs::remove(log);
        const tool_run run = run_tool(folder_, {"in.img", "out.img"},
            {.user = c.user, .tool = tool,
                .runner = {"strace", "-o", log.string(), "-e", "trace=pwrite64,fsync,syncfs,linkat,renameat,ftruncate"},
                .closed_streams = c.closed});
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_EQ(joined(calls_of(log)), c.order);
        fs::permissions(folder_, fs::perms(0755));
        if (c.status == 0) {
            EXPECT_EQ(file_content(folder_ / "out.img"), out1000);
        }
    }
}

// What a power cut right after the run leaves: the disk image copied as the disk holds it,
// with nothing written back by the filesystem meanwhile (commit=60), then mounted.
struct power_cut_case {
    std::string name;
    bool existing;
    int user;
    mode_t folder_mode;
};

const power_cut_case power_cut_cases[] = {
    {"Replacement", true, -1, 0755},
    {"NewOutput", false, -1, 0755},
    {"ReplacementInAFolderItMayNotList", true, NOBODY, 0333},
    {"NewOutputInAFolderItMayNotList", false, NOBODY, 0333},
    {"RewriteInPlace", true, NOBODY, 0555},
};

class PowerCut : public Mounted, public testing::WithParamInterface<power_cut_case> {};

TEST_P(PowerCut, RightAfterTheRunLeavesTheNewImage)
{
    const power_cut_case& c = GetParam();
    REQUIRE_OR_SKIP(private_ && mount_ext4(base_ / "disk.img", folder_, "loop,commit=60"), mount_failure());
    const fs::path tool = tool_for_another_user();
    create(folder_, {{"in.img", in1000}, {"out", "folder"}});
    if (c.existing) {
        write_file(folder_ / "out" / "out.img", older);
        ASSERT_EQ(chown((folder_ / "out" / "out.img").c_str(), NOBODY, NOBODY), 0);
        ASSERT_EQ(chmod((folder_ / "out" / "out.img").c_str(), 0666), 0);
    }
    ASSERT_EQ(chmod((folder_ / "out").c_str(), c.folder_mode), 0);
    const int whole_disk = open(folder_.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(syncfs(whole_disk), 0); // what the run starts from is on the disk
    close(whole_disk);
    const tool_run run = run_tool(folder_, {"in.img", "out/out.img"}, {.user = c.user, .tool = tool});
    // Without O_PATH a folder it may not list is out of reach; without syncfs a new output
    // whose name could not be made durable there is refused.
    const bool reached = c.folder_mode != 0333 || (c.existing ? REACHES_UNLISTED_FOLDERS : SYNCS_UNLISTED_FOLDERS);
    ASSERT_EQ(run.status, reached ? 0 : 10) << run.err;
    const fs::path after = base_ / "after";
    fs::create_directory(after);
    REQUIRE_OR_SKIP(mount_after_a_power_cut(base_ / "disk.img", after), mount_failure());
    const fs::path target = after / "out" / "out.img";
    EXPECT_EQ(fs::exists(target) ? file_content(target) : "missing", reached ? out1000 : c.existing ? older : "missing");
    umount2(after.c_str(), MNT_DETACH);
}

INSTANTIATE_TEST_SUITE_P(Output, PowerCut, testing::ValuesIn(power_cut_cases), case_name<power_cut_case>);

// A power cut at each moment of a run: the run killed at each of its system calls (which is
// then not made), the disk image copied as the disk holds it, and mounted. Mounted with
// commit=60 and without delayed allocation at close, the filesystem writes nothing by itself
// meanwhile: what is on the disk is what the run synced. Replaced by rename, the output is the
// old image or the whole new one in every such state; written in place, it may also be the
// new image over the old file's tail, or the new image and zeros up to the old length.
struct cut_case {
    std::string name;
    std::string old_content; // "missing": a new output
    int user; // nobody writes it in place, in a folder only root may write
};

const cut_case cut_cases[] = {
    {"Replacement", older, -1},
    {"NewOutput", "missing", -1},
    {"RewriteOverAShorterFile", older, NOBODY},
    {"RewriteOverALongerFile", in8192, NOBODY},
};

// The states a power cut in the middle of a rewrite in place may leave, as the manual page
// names them, or "": the new image over the old file's tail; where the file was cut, the new
// image, zeros to the end of the block its last byte is in, then the old bytes; over a
// shorter old file, the new image's first bytes at the old length.
std::string in_place_state(const std::string& held, const std::string& old_content, const std::string& image,
    std::size_t block)
{
    const std::size_t length = image.size();
    if (old_content.size() > length) {
        const std::size_t block_end = std::min(old_content.size(), (length + block - 1) / block * block);
        if (held == image + old_content.substr(length))
            return "the new image over the old file's tail";
        if (held == image + std::string(block_end - length, '\0') + old_content.substr(block_end))
            return "the new image, zeros to the end of its block, then the old bytes";
    }
    if (old_content.size() < length && held == image.substr(0, old_content.size()))
        return "the new image's first bytes at the old length";
    return "";
}

class PowerCutAtEveryCall : public Mounted, public testing::WithParamInterface<cut_case> {};

TEST_P(PowerCutAtEveryCall, LeavesTheOldImageOrTheNewOneOverIt)
{
    REQUIRE_OR_SKIP(have_strace(), "strace is not installed");
    const cut_case& c = GetParam();
    const fs::path disk = base_ / "disk.img";
    REQUIRE_OR_SKIP(private_ && mount_ext4(disk, folder_, "loop,commit=60,noauto_da_alloc"), mount_failure());
    const fs::path tool = tool_for_another_user();
    fs::create_directory(base_ / "logs");
    fs::permissions(base_ / "logs", fs::perms(0777)); // strace runs as the tool's user
    const fs::path log = base_ / "logs" / "calls.log";
    const fs::path after = base_ / "after";
    fs::create_directory(after);
    const auto reset = [&] {
        fs::remove_all(folder_ / "out");
        create(folder_, {{"in.img", in1000}, {"out", "folder"}});
        if (c.old_content != "missing") {
            write_file(folder_ / "out" / "out.img", c.old_content);
            ASSERT_EQ(chown((folder_ / "out" / "out.img").c_str(), NOBODY, NOBODY), 0);
            chmod((folder_ / "out" / "out.img").c_str(), 0666);
        }
        chmod((folder_ / "out").c_str(), c.user < 0 ? 0755 : 0555);
        const int whole_disk = open(folder_.c_str(), O_RDONLY | O_DIRECTORY);
        syncfs(whole_disk);
        close(whole_disk);
    };
    reset();
    const std::vector<std::string> arguments = {"in.img", "out/out.img"};
    ASSERT_EQ(run_tool(folder_, arguments, {.user = c.user, .tool = tool, .runner = {"strace", "-o", log.string()}}).status, 0);
    std::map<std::string, int> left; // what the copies held, and how often
    std::map<std::string, int> seen;
    for (const std::string& call : calls_of(log)) {
        if (call == "exit_group")
            continue;
        const int occurrence = ++seen[call];
        SCOPED_TRACE(call + " #" + std::to_string(occurrence));
        reset();
        run_tool(folder_, arguments, {.user = c.user, .tool = tool,
            .runner = {"strace", "-o", "/dev/null", "-e", "trace=" + call,
                "-e", "inject=" + call + ":signal=KILL:when=" + std::to_string(occurrence)}});
        ASSERT_TRUE(mount_after_a_power_cut(disk, after)) << mount_failure();
        const fs::path target = after / "out" / "out.img";
        const std::string held = fs::exists(target) ? file_content(target) : "missing";
        struct statvfs copy {};
        statvfs(after.c_str(), &copy);
        umount2(after.c_str(), MNT_DETACH);
        if (held == c.old_content)
            ++left["the old image"];
        else if (held == out1000)
            ++left["the new image"];
        else if (c.user >= 0 && !in_place_state(held, c.old_content, out1000, copy.f_bsize).empty())
            ++left[in_place_state(held, c.old_content, out1000, copy.f_bsize)];
        else
            ADD_FAILURE() << held.size() << " bytes, neither the old image nor the new one";
    }
    for (const auto& [state, cuts] : left)
        std::printf("%d cuts left %s\n", cuts, state.c_str());
}

INSTANTIATE_TEST_SUITE_P(Output, PowerCutAtEveryCall, testing::ValuesIn(cut_cases), case_name<cut_case>);

// A file bind-mounted over the output refuses the rename (EBUSY) once the new file is whole,
// on a disk with room for that file and no more: the new file gives its room back before the
// old one is rewritten in place, which needs most of it.
TEST_F(Durability, ARefusedRenameGivesTheNewFilesRoomBack)
{
    REQUIRE_OR_SKIP(private_ && mount_tmpfs(folder_, "size=64k"), mount_failure());
    create(folder_, {{"in.img", in8192}, {"out.img", ""}, {"volume", "folder"}});
    write_file(folder_ / "volume" / "out.img", older);
    ASSERT_EQ(mount((folder_ / "volume" / "out.img").c_str(), (folder_ / "out.img").c_str(), nullptr, MS_BIND, nullptr), 0);
    struct unmounted {
        fs::path at;
        ~unmounted() { umount2(at.c_str(), MNT_DETACH); }
    } volume{folder_ / "out.img"};
    // Three pages left, which the 8304-byte image takes; the old file has one of them already.
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t filled = fill(folder_ / "filler");
    fs::resize_file(folder_ / "filler", ((filled + page - 1) / page - 3) * page);
    const tool_run run = run_tool(folder_, {"in.img", "out.img"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(file_content(folder_ / "volume" / "out.img"), out8192);
    EXPECT_EQ(others_in(folder_, {"in.img", "out.img", "volume", "filler"}), 0U);
}

// The new file is made unnamed and unreadable by others (or, where there is none, with a
// hidden name made by O_EXCL, which no planted link gets past); where no new file can
// replace the old one, the old one is opened to be rewritten.
TEST_F(Durability, NewFileIsPrivateUntilItIsWhole)
{
    REQUIRE_OR_SKIP(have_strace(), "strace is not installed");
    create(folder_, {{"in.img", in1000}, {"out.img", older}});
    const fs::path log = base_ / "calls.log";
    EXPECT_EQ(run_tool(folder_, {"in.img", "out.img"},
                  {.runner = {"strace", "-o", log.string(), "-e", "trace=openat,linkat"}}).status, 0);
    const std::string calls = file_content(log);
    const std::string made = UNNAMED_NEW_FILE ? "O_WRONLY|O_CLOEXEC|O_TMPFILE, 0600)" : "O_WRONLY|O_CREAT|O_EXCL|O_NOCTTY|O_NOFOLLOW|O_CLOEXEC, 0600)";
    EXPECT_EQ(calls.find(made) != std::string::npos, REPLACES_BY_RENAME) << calls;
    EXPECT_EQ(calls.find("\"out.img\", O_W") == std::string::npos && calls.find("\"out.img\", O_RDWR") == std::string::npos,
        REPLACES_BY_RENAME) << "the old file was opened for writing";
}

// Where the filesystem has no O_TMPFILE (EOPNOTSUPP), the kernel is older than it (EISDIR:
// O_TMPFILE carries O_DIRECTORY) or takes it for an invalid flag (EINVAL), each made here by
// strace, or the tool was built without it, the new file gets a hidden name at once: made
// with O_CREAT | O_EXCL and mode 0600 for a replacement (or the umask's for a new output), and
// renamed into place. Any other error fails the run, with nothing made in its stead.
TEST_F(Durability, HiddenNameWhereThereIsNoUnnamedFile)
{
    REQUIRE_OR_SKIP(have_strace(), "strace is not installed");
    const bool existing = REPLACES_BY_RENAME;
    const folder_state before = existing ? folder_state({{"in.img", in1000}, {"out.img", older}})
                                         : folder_state({{"in.img", in1000}});
    create(folder_, before);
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
    ASSERT_EQ(unnamed, UNNAMED_NEW_FILE);
    const struct {
        std::string error;
        bool named;
    } refusals[] = {{"EOPNOTSUPP", true}, {"EISDIR", true}, {"EINVAL", true}, {"EIO", false}};
    for (const auto& refusal : refusals) {
        if (!unnamed && refusal.error != "EOPNOTSUPP")
            break; // built without it: nothing to refuse, one run tells
        SCOPED_TRACE(refusal.error);
        fs::remove(folder_ / "out.img");
        create(folder_, before);
        std::vector<std::string> runner = trace;
        if (unnamed)
            runner.insert(runner.end(), {"-e", "inject=openat:error=" + refusal.error + ":when=" + std::to_string(line)});
        const tool_run run = run_tool(folder_, {"in.img", "out.img"}, {.runner = runner});
        if (!refusal.named) {
            EXPECT_EQ(run.status, 10);
            EXPECT_TRUE(run.err.ends_with(": Could not open 'out.img' for writing\n")) << run.err;
            EXPECT_EQ(state_of(folder_), before);
            continue;
        }
        EXPECT_EQ(run.status, 0) << run.err;
        const std::string named = file_content(log);
        EXPECT_EQ(named.find("O_TMPFILE, 0600) = -1 " + refusal.error) != std::string::npos, unnamed && existing) << named;
        const std::string mode = existing ? "0600" : "0666";
        EXPECT_NE(named.find("\", O_WRONLY|O_CREAT|O_EXCL|O_NOCTTY|O_NOFOLLOW|O_CLOEXEC, " + mode + ") = "), std::string::npos) << named;
        EXPECT_EQ(state_of(folder_), folder_state({{"in.img", in1000}, {"out.img", out1000}}));
    }
}

// What a watcher of the old file sees of a run, in order: IN_OPEN, IN_CLOSE, IN_ATTRIB
// (a link less, as it is renamed over) and IN_DELETE_SELF (its last reference gone), as
// "open close attrib delete".
std::string events_of(int watch)
{
    alignas(inotify_event) char events[4096];
    const ssize_t got = read(watch, events, sizeof events);
    std::string seen;
    for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
        for (const auto& [mask, word] : {std::pair{std::uint32_t{IN_OPEN}, "open"}, std::pair{std::uint32_t{IN_CLOSE}, "close"},
                 std::pair{std::uint32_t{IN_ATTRIB}, "attrib"}, std::pair{std::uint32_t{IN_DELETE_SELF}, "delete"}}) {
            if ((event->mask & mask) != 0)
                seen += (seen.empty() ? "" : " ") + std::string(word);
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
    return seen;
}

// In a mount namespace without /proc, as in some containers and chroots, a new output and a
// replacement still go by rename, through a hidden name; the old file's attributes are kept,
// read through a descriptor opened for reading and closed before the old file is replaced,
// also where standard input was closed and that descriptor takes its place. A replace refused
// once the new file is made (an attribute too large to carry) removes its hidden name, and
// the old file is rewritten in place.
TEST_F(Durability, WithoutProcStillByRename)
{
    REQUIRE_OR_SKIP(private_ && mount_tmpfs(folder_, "size=1m") && mount_tmpfs("/proc", "size=4k"), mount_failure());
    const proc_put_back back;
    REQUIRE_OR_SKIP(!fs::exists("/proc/self"), "/proc could not be hidden");
    for (const unsigned closed : {NO_STREAMS, STANDARD_INPUT}) {
        SCOPED_TRACE(closed == NO_STREAMS ? "standard streams open" : "standard input closed");
        fs::remove(folder_ / "new.img");
        create(folder_, {{"in.img", in1000}, {"out.img", older}});
        ASSERT_EQ(setxattr((folder_ / "out.img").c_str(), "user.kept", "yes", 3, 0), 0);
        const ino_t old_inode = stat_of(folder_ / "out.img").st_ino;
        EXPECT_EQ(run_tool(folder_, {"in.img", "new.img"}, {.closed_streams = closed}).status, 0);
        const int watch = inotify_init1(IN_NONBLOCK);
        ASSERT_GE(watch, 0);
        ASSERT_GE(inotify_add_watch(watch, (folder_ / "out.img").c_str(), IN_OPEN | IN_CLOSE | IN_ATTRIB | IN_DELETE_SELF), 0);
        const tool_run replaced = run_tool(folder_, {"in.img", "out.img"}, {.closed_streams = closed});
        EXPECT_EQ(replaced.status, 0) << replaced.err;
        EXPECT_EQ(events_of(watch), REPLACES_BY_RENAME ? "open close attrib delete" : "open close") << "the old file as a watcher saw it";
        close(watch);
        EXPECT_EQ(stat_of(folder_ / "out.img").st_ino != old_inode, REPLACES_BY_RENAME) << "replaced by rename";
        char kept[8] = {};
        EXPECT_EQ(getxattr((folder_ / "out.img").c_str(), "user.kept", kept, sizeof kept), 3);
        EXPECT_EQ(state_of(folder_), folder_state({{"in.img", in1000}, {"new.img", out1000}, {"out.img", out1000}}));
    }
    create(folder_, {{"out.img", older}});
    const std::string too_large(4097, 'v');
    ASSERT_EQ(setxattr((folder_ / "out.img").c_str(), "user.big", too_large.data(), too_large.size(), 0), 0);
    const ino_t old_inode = stat_of(folder_ / "out.img").st_ino;
    const tool_run rewritten = run_tool(folder_, {"in.img", "out.img"});
    EXPECT_EQ(rewritten.status, 0) << rewritten.err;
    EXPECT_EQ(stat_of(folder_ / "out.img").st_ino, old_inode) << "rewritten in place";
    EXPECT_EQ(state_of(folder_), folder_state({{"in.img", in1000}, {"new.img", out1000}, {"out.img", out1000}}));
}

// A /proc that is a plain folder (a chroot's, copied), with a self/fd the user may not
// search, reaches no descriptor: the run goes as without /proc, still by rename.
TEST_F(Durability, AProcItMayNotSearchIsNoProc)
{
    REQUIRE_OR_SKIP(private_ && mount_tmpfs(folder_, "size=1m,mode=0777") && mount_tmpfs("/proc", "size=4k"),
        mount_failure());
    const proc_put_back back;
    fs::create_directories("/proc/self/fd");
    fs::permissions("/proc/self/fd", fs::perms(0700));
    setenv("ASAN_OPTIONS", "detect_leaks=0", 0); // a sanitized build's leak check wants the real /proc
    const fs::path tool = tool_for_another_user();
    create(folder_, {{"in.img", in1000}, {"out.img", older}});
    ASSERT_EQ(chown((folder_ / "out.img").c_str(), NOBODY, NOBODY), 0);
    const struct stat before = stat_of(folder_ / "out.img");
    const tool_run run = run_tool(folder_, {"in.img", "out.img"}, {.user = NOBODY, .tool = tool});
    EXPECT_EQ(run.status, 0) << run.err;
    const struct stat after = stat_of(folder_ / "out.img");
    EXPECT_EQ(after.st_ino != before.st_ino, REPLACES_BY_RENAME) << "replaced by rename";
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(state_of(folder_), folder_state({{"in.img", in1000}, {"out.img", out1000}}));
}
// Without /proc the old file is opened to read its attributes: swapped after the look (while
// strace holds the run at its permission check) for another file, a link to the judged file
// moved away, or a FIFO, it is neither replaced nor written, and a FIFO never holds the run.
TEST_F(Durability, WithoutProcASwappedTargetIsLeftAlone)
{
    REQUIRE_OR_SKIP(have_strace(), "strace is not installed");
    REQUIRE_OR_SKIP(private_ && mount_tmpfs(folder_, "size=1m") && mount_tmpfs("/proc", "size=4k"), mount_failure());
    const proc_put_back back;
    REQUIRE_OR_SKIP(!fs::exists("/proc/self"), "/proc could not be hidden");
    for (const std::string swap : {"another file", "a link to the file judged", "a FIFO"}) {
        SCOPED_TRACE(swap);
        for (const auto& entry : fs::directory_iterator(folder_))
            fs::remove_all(entry.path());
        create(folder_, {{"in.img", in1000}, {"out.img", older}});
        fs::create_directory(folder_ / "away");
        const fs::path log = base_ / "calls.log";
        const pid_t swapper = swap_while_held(log, [&] {
            if (swap == "a link to the file judged") {
                fs::rename(folder_ / "out.img", folder_ / "away" / "judged.img");
                fs::create_symlink(folder_ / "away" / "judged.img", folder_ / "out.img");
                return 0;
            }
            fs::remove(folder_ / "out.img");
            if (swap == "a FIFO")
                return mkfifo((folder_ / "out.img").c_str(), 0666) == 0 ? 0 : 1;
            write_file(folder_ / "out.img", "another file");
            return 0;
        });
        const tool_run run = run_tool(folder_, {"in.img", "out.img"},
            {.runner = {"timeout", "-s", "KILL", "60", "strace", "-o", log.string(), "-e", "trace=faccessat2,faccessat",
                "-e", "inject=faccessat2,faccessat:delay_exit=800000:when=1"}});
        EXPECT_TRUE(swapped(swapper, log)) << "the swap was not made while the run was held";
        EXPECT_EQ(run.status, 10) << run.err;
        EXPECT_TRUE(run.err.ends_with("nandprep: Could not write 'out.img'\n")) << run.err;
        if (swap == "another file") {
            EXPECT_EQ(file_content(folder_ / "out.img"), "another file");
        }
        if (swap == "a link to the file judged") {
            EXPECT_TRUE(fs::is_symlink(folder_ / "out.img"));
            EXPECT_EQ(file_content(folder_ / "away" / "judged.img"), older);
        }
        EXPECT_EQ(others_in(folder_, {"in.img", "out.img", "away"}), 0U);
    }
}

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

// The suite fills only filesystems it mounted itself: pointed at a folder of the real disk,
// fill() writes nothing and fails the test that asked.
TEST_F(Output, FillingARealDiskIsRefused)
{
    std::size_t written = 1;
    EXPECT_NONFATAL_FAILURE(written = fill(folder_ / "filler"), "fills only a filesystem the test mounted itself");
    EXPECT_EQ(written, 0U);
    EXPECT_FALSE(fs::exists(folder_ / "filler"));
}

// A plain user in a team's drop folder (sticky, mode 1770, of a group both users are in) may
// not write another member's file there: not by rename (the kernel refuses it), nor in place.
TEST_F(Output, AnotherMembersFileInAGroupWritableStickyFolderIsLeftAlone)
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

// A run, traced once as a whole, then run again with one of its system calls tampered with,
// as its user (nobody writes in place, in a folder only root may write).
struct run_case {
    folder_state files;
    std::vector<std::string> arguments;
    std::string target;
    std::string old_content; // "missing" for a new output
    int user;
};

class EveryCall : public Mounted {
protected:
    // The calls of the whole run, one a line as strace shows them.
    std::vector<std::string> trace(const run_case& c)
    {
        // Its callers skip where there is no mount namespace; a mount that fails stops it here.
        if (c.user >= 0 && !(private_ && mount_tmpfs(folder_, "size=1m,mode=0555"))) {
            ADD_FAILURE() << mount_failure();
            return {};
        }
        fs::create_directory(base_ / "logs");
        fs::permissions(base_ / "logs", fs::perms(0777)); // strace runs as the tool's user
        tool_ = tool_for_another_user();
        reset(c);
        const fs::path log = base_ / "logs" / "calls.log";
        EXPECT_EQ(run_tool(folder_, c.arguments, {.user = c.user, .tool = tool_, .runner = {"strace", "-o", log.string()}}).status, 0);
        return call_lines_of(log);
    }

    void reset(const run_case& c)
    {
        for (const auto& entry : fs::directory_iterator(folder_))
            fs::remove_all(entry.path());
        create(folder_, c.files);
        if (fs::exists(folder_ / c.target))
            fs::permissions(folder_ / c.target, fs::perms(0666));
    }

    // The run again from the start, the occurrence-th call of its kind tampered with as strace's
    // inject= says ("signal=KILL", "error=EIO"); what it left in the target.
    std::string tampered(const run_case& c, const std::string& call, int occurrence, const std::string& tampering, tool_run& run)
    {
        reset(c);
        run = run_tool(folder_, c.arguments,
            {.user = c.user, .tool = tool_,
                .runner = {"strace", "-o", "/dev/null", "-e", "trace=" + call,
                    "-e", "inject=" + call + ":" + tampering + ":when=" + std::to_string(occurrence)}});
        return fs::exists(folder_ / c.target) ? file_content(folder_ / c.target) : "missing";
    }

    fs::path tool_;
};

// SIGKILL at each system call of a run, one run per call: the output is the old image or the
// whole new one, and nothing is left beside it but after a kill between the hidden name and
// the rename.
struct kill_case {
    std::string name;
    run_case run;
};

class KillAtEveryCall : public EveryCall, public testing::WithParamInterface<kill_case> {};

TEST_P(KillAtEveryCall, LeavesTheOldImageOrTheWholeNewOne)
{
    REQUIRE_OR_SKIP(have_strace(), "strace is not installed");
    const run_case& c = GetParam().run;
    REQUIRE_OR_SKIP(c.user < 0 || private_, mount_failure());
    const std::vector<std::string> lines = trace(c);
    // A kill after the hidden name is made (by the link, or with the file where it cannot be
    // unnamed) and before the rename leaves that name behind.
    const auto named = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.starts_with("linkat(") || (line.starts_with("openat(") && line.find("O_EXCL") != std::string::npos);
    }) - lines.begin();
    const auto renamed = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.starts_with("renameat(");
    }) - lines.begin();
    std::map<std::string, int> seen;
    int kills = 0;
    for (std::size_t at = 0; at < lines.size(); ++at) {
        const std::string call = lines[at].substr(0, lines[at].find('('));
        if (call == "exit_group")
            continue;
        const int occurrence = ++seen[call];
        SCOPED_TRACE(call + " #" + std::to_string(occurrence));
        tool_run run;
        const std::string left = tampered(c, call, occurrence, "signal=KILL", run);
        EXPECT_TRUE(left == c.old_content || left == out1000) << "status " << run.status << ", " << left.size() << " bytes";
        const auto here = static_cast<std::ptrdiff_t>(at);
        EXPECT_EQ(others_in(folder_, {c.target, "in.img"}),
            named < here && here <= renamed && renamed < static_cast<std::ptrdiff_t>(lines.size()) ? 1U : 0U);
        ++kills;
    }
    EXPECT_GT(kills, 30);
    std::printf("%d runs killed, one at each system call\n", kills);
}

const kill_case kill_cases[] = {
    {"Replacement", {{{"in.img", in1000}, {"out.img", older}}, {"in.img", "out.img"}, "out.img", older, -1}},
    {"NewOutput", {{{"in.img", in1000}}, {"in.img", "out.img"}, "out.img", "missing", -1}},
    {"InPlace", {{{"in.img", in1000}}, {"in.img", "in.img"}, "in.img", in1000, -1}},
    {"RewriteInPlace", {{{"in.img", in1000}, {"out.img", older}}, {"in.img", "out.img"}, "out.img", older, NOBODY}},
};

INSTANTIATE_TEST_SUITE_P(Output, KillAtEveryCall, testing::ValuesIn(kill_cases), case_name<kill_case>);

// The errors a real system gives for each call the tool makes (strace's names).
const std::map<std::string, std::vector<std::string>> real_errors = {
    {"read", {"EIO"}},
    {"openat", {"EACCES", "EPERM", "ENOSPC", "EDQUOT", "EIO", "EOPNOTSUPP"}},
    {"newfstatat", {"EIO", "EACCES"}},
    {"statx", {"EIO"}},
    {"fstatfs", {"EIO"}},
    {"readlinkat", {"EIO"}},
    {"faccessat2", {"EACCES", "EIO"}},
    {"fcntl", {"EMFILE"}},
    {"ioctl", {"ENOTTY", "EIO"}},
    {"fchown", {"EPERM", "EIO"}},
    {"fchmod", {"EPERM", "EIO"}},
    {"llistxattr", {"EIO", "ERANGE", "EOPNOTSUPP"}},
    {"flistxattr", {"EIO", "ERANGE", "EOPNOTSUPP"}},
    {"lgetxattr", {"EIO", "ERANGE"}},
    {"fgetxattr", {"EIO", "ERANGE"}},
    {"fremovexattr", {"EIO", "EPERM"}},
    {"fsetxattr", {"EIO", "ENOSPC", "EDQUOT", "EPERM", "EOPNOTSUPP"}},
    {"flock", {"ENOLCK"}},
    {"fallocate", {"ENOSPC", "EDQUOT", "EFBIG", "EIO", "EOPNOTSUPP"}},
    {"pread64", {"EIO"}},
    {"pwrite64", {"EIO", "ENOSPC", "EDQUOT", "EFBIG"}},
    {"write", {"EIO", "EPIPE"}},
    {"fsync", {"EIO", "ENOSPC", "EDQUOT"}},
    {"syncfs", {"EIO"}},
    {"linkat", {"EIO", "ENOSPC", "EDQUOT", "EPERM", "EACCES", "EMLINK", "EXDEV"}},
    {"renameat", {"EIO", "EBUSY", "EXDEV", "EPERM", "EACCES", "ENOSPC"}},
    {"ftruncate", {"EIO", "EPERM", "EFBIG"}},
    {"unlinkat", {"EIO"}},
    {"close", {"EIO"}},
    {"brk", {"ENOMEM"}},
};

// Every system call after the input is opened, failed in turn with each error a real system
// gives for it: status 0 only with the whole new image; status 10 only with the old bytes,
// or with the whole new image once it stands whole in the target's place (after the rename,
// the link of a new output, the last sync of a rewrite, or the cut of an old file longer
// than the tool keeps); nothing beside it; the owner and the mode kept.
struct failure_case {
    std::string name;
    run_case run;
    std::vector<std::string> in_place_after; // the first of these the run makes: its last one puts the new image whole in place
};

class FailEveryCall : public EveryCall, public testing::WithParamInterface<failure_case> {};

TEST_P(FailEveryCall, LeavesTheOldBytesOrTheWholeNewImage)
{
    REQUIRE_OR_SKIP(have_strace(), "strace is not installed");
    const run_case& c = GetParam().run;
    REQUIRE_OR_SKIP(c.user < 0 || private_, mount_failure());
    const std::vector<std::string> lines = trace(c);
    reset(c);
    const struct stat old_status = stat_of(folder_ / c.target);
    const auto input_opened = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.starts_with("openat(") && line.find("\"in.img\"") != std::string::npos;
    }) - lines.begin();
    // From the last of these calls on, the new image stands whole in place: a rename, or where
    // the tool cannot replace by rename, the sync of the rewrite.
    std::ptrdiff_t placed = -1;
    for (const std::string& candidate : GetParam().in_place_after) {
        for (std::size_t at = 0; placed < 0 && at < lines.size(); ++at) {
            if (lines[lines.size() - 1 - at].starts_with(candidate + "("))
                placed = static_cast<std::ptrdiff_t>(lines.size() - 1 - at);
        }
    }
    std::map<std::string, int> seen;
    int failures = 0;
    for (std::size_t at = 0; at < lines.size(); ++at) {
        const std::string call = lines[at].substr(0, lines[at].find('('));
        const int occurrence = ++seen[call];
        const auto errors = real_errors.find(call);
        if (static_cast<std::ptrdiff_t>(at) <= input_opened || errors == real_errors.end())
            continue;
        for (const std::string& error : errors->second) {
            SCOPED_TRACE(call + " #" + std::to_string(occurrence) + " " + error);
            tool_run run;
            const std::string left = tampered(c, call, occurrence, "error=" + error, run);
            const bool late = placed >= 0 && static_cast<std::ptrdiff_t>(at) > placed;
            if (late) {
                EXPECT_EQ(run.status, 10) << "a failure once the image stood in place went unreported";
            }
            if (run.status == 0) {
                EXPECT_EQ(left, out1000) << left.size() << " bytes";
            } else {
                EXPECT_EQ(run.status, 10) << run.err;
                EXPECT_TRUE(left == c.old_content || (late && left == out1000)) << left.size() << " bytes, " << run.err;
            }
            EXPECT_EQ(others_in(folder_, {c.target, "in.img"}), 0U);
            if (c.old_content != "missing" && left != "missing") {
                const struct stat now = stat_of(folder_ / c.target);
                EXPECT_EQ(now.st_mode, old_status.st_mode);
                EXPECT_EQ(now.st_uid, old_status.st_uid);
                EXPECT_EQ(now.st_gid, old_status.st_gid);
            }
            ++failures;
        }
    }
    EXPECT_GT(failures, 30);
    std::printf("%d runs, each with one system call failed\n", failures);
}

const std::string in2000 = as_text(boot_image(2000));
const std::string in20000 = as_text(boot_image(20000));

const failure_case failure_cases[] = {
    {"NewOutput", {{{"in.img", in1000}}, {"in.img", "out.img"}, "out.img", "missing", -1}, {"linkat", "renameat"}},
    {"Replacement", {{{"in.img", in1000}, {"out.img", older}}, {"in.img", "out.img"}, "out.img", older, -1},
        {"renameat", "fsync"}},
    {"InPlace", {{{"in.img", in1000}}, {"in.img", "in.img"}, "in.img", in1000, -1}, {"renameat", "fsync"}},
    {"RewriteOverAShorterFile", {{{"in.img", in1000}, {"out.img", older}}, {"in.img", "out.img"}, "out.img", older, NOBODY},
        {"fsync"}},
    {"RewriteOverALongerFile", {{{"in.img", in1000}, {"out.img", in2000}}, {"in.img", "out.img"}, "out.img", in2000, NOBODY},
        {"fsync"}},
    // Longer than the tool keeps: once it is cut, its tail cannot come back.
    {"RewriteOverAMuchLongerFile", {{{"in.img", in1000}, {"out.img", in20000}}, {"in.img", "out.img"}, "out.img", in20000,
        NOBODY}, {"ftruncate"}},
};

INSTANTIATE_TEST_SUITE_P(Output, FailEveryCall, testing::ValuesIn(failure_cases), case_name<failure_case>);

// A rename the system refuses (a mount point, another mount, a sticky folder) is followed by
// a rewrite in place; one that fails otherwise fails the run, the old file kept.
TEST_F(EveryCall, OnlyARefusedRenameIsWrittenInPlace)
{
    REQUIRE_OR_SKIP(have_strace(), "strace is not installed");
    if (!REPLACES_BY_RENAME)
        return; // no rename to refuse: every existing output is rewritten in place
    const run_case c = {{{"in.img", in1000}, {"out.img", older}}, {"in.img", "out.img"}, "out.img", older, -1};
    trace(c);
    for (const auto& [error, status] : {std::pair{"EBUSY", 0}, {"EXDEV", 0}, {"EPERM", 0}, {"EACCES", 0}, {"EIO", 10},
             {"ENOSPC", 10}}) {
        SCOPED_TRACE(error);
        tool_run run;
        const std::string left = tampered(c, "renameat", 1, std::string("error=") + error, run);
        EXPECT_EQ(run.status, status) << run.err;
        EXPECT_EQ(left, status == 0 ? out1000 : older);
        EXPECT_EQ(others_in(folder_, {c.target, "in.img"}), 0U);
    }
}

// A new file the system refuses (no right to make one, a read-only filesystem, no room, a
// quota spent) is followed by a rewrite in place; one that fails otherwise fails the run.
TEST_F(EveryCall, ARefusedNewFileIsWrittenInPlace)
{
    REQUIRE_OR_SKIP(have_strace(), "strace is not installed");
    if (!REPLACES_BY_RENAME)
        return; // no new file is made: every existing output is rewritten in place
    const run_case c = {{{"in.img", in1000}, {"out.img", older}}, {"in.img", "out.img"}, "out.img", older, -1};
    int made = 0; // which openat makes the new file
    for (const std::string& line : trace(c)) {
        if (!line.starts_with("openat("))
            continue;
        ++made;
        if (line.find("O_TMPFILE") != std::string::npos || line.find("O_EXCL") != std::string::npos)
            break;
    }
    for (const auto& [error, status] : {std::pair{"EACCES", 0}, {"EPERM", 0}, {"EROFS", 0}, {"ENOSPC", 0}, {"EDQUOT", 0},
             {"EIO", 10}}) {
        SCOPED_TRACE(error);
        tool_run run;
        const std::string left = tampered(c, "openat", made, std::string("error=") + error, run);
        EXPECT_EQ(run.status, status) << run.err;
        EXPECT_EQ(left, status == 0 ? out1000 : older);
        EXPECT_EQ(others_in(folder_, {c.target, "in.img"}), 0U);
    }
}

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
        EXPECT_EQ(after.st_ino != before.st_ino, REPLACES_BY_RENAME) << "replaced by rename";
        EXPECT_EQ(others_in(folder_, {"in.img"}), 1U);
        close(at);
        close(top);
        // rm works down the tree by relative names; std::filesystem before GCC 11 cannot.
        EXPECT_EQ(std::system(("rm -rf " + quoted(folder_)).c_str()), 0);
        fs::create_directory(folder_);
    }
}

// The system call that makes a run's first hidden name, as strace names it, and which of that
// call's it is: the link of the unnamed file or, where there is none, the open with O_EXCL.
std::pair<std::string, int> first_naming_call(const fs::path& log)
{
    std::map<std::string, int> seen;
    for (const std::string& line : call_lines_of(log)) {
        const std::string call = line.substr(0, line.find('('));
        const int occurrence = ++seen[call];
        if (line.find("\".out.img.") != std::string::npos)
            return {call, occurrence};
    }
    return {"", 0};
}

// A hidden name that something already has (EEXIST, made here by strace) is passed over for
// the next, up to 100 names: with 99 taken the 100th is used, with 100 taken the run fails and
// leaves the old output as it was. A name refused for another reason is not tried again: with
// no room for any (ENOSPC) an existing output is rewritten in place.
TEST_F(Names, TakenHiddenNamesArePassedOverUpToAHundred)
{
    REQUIRE_OR_SKIP(have_strace(), "strace is not installed");
    const bool existing = REPLACES_BY_RENAME; // else a new output, and the rewrite needs no name
    if (!existing && UNNAMED_NEW_FILE)
        return; // a new output made unnamed takes its own name, never a hidden one
    const folder_state before = existing ? folder_state({{"in.img", in1000}, {"out.img", older}})
                                         : folder_state({{"in.img", in1000}});
    create(folder_, before);
    const fs::path log = base_ / "calls.log";
    ASSERT_EQ(run_tool(folder_, {"in.img", "out.img"}, {.runner = {"strace", "-o", log.string(), "-e", "trace=openat,linkat"}}).status, 0);
    const auto [call, first] = first_naming_call(log);
    ASSERT_FALSE(call.empty()) << file_content(log);
    const struct {
        const char* name;
        std::string error;
        int tries; // refused from the first on
        int status;
    } cases[] = {
        {"one name taken", "EEXIST", 1, 0},
        {"99 names taken", "EEXIST", 99, 0},
        {"100 names taken", "EEXIST", 100, 10},
        {"no room for a name", "ENOSPC", 1, existing ? 0 : 10}, // a retry would rename
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(folder_ / "out.img");
        create(folder_, before);
        const ino_t old_inode = stat_of(folder_ / "out.img").st_ino;
        const std::string when = std::to_string(first)
            + (c.tries == 1 ? "" : ".." + std::to_string(first + c.tries - 1));
        const tool_run run = run_tool(folder_, {"in.img", "out.img"},
            {.runner = {"strace", "-o", "/dev/null", "-e", "inject=" + call + ":error=" + c.error + ":when=" + when}});
        EXPECT_EQ(run.status, c.status) << run.err;
        if (c.status != 0) {
            EXPECT_EQ(state_of(folder_), before);
            continue;
        }
        EXPECT_EQ(state_of(folder_), folder_state({{"in.img", in1000}, {"out.img", out1000}}));
        if (existing) {
            EXPECT_EQ(stat_of(folder_ / "out.img").st_ino != old_inode, c.error == "EEXIST") << "replaced by rename";
        }
    }
}

// The hidden names of runs one after another differ: each run's is found where a kill between
// the name and the rename left it.
TEST_F(Names, HiddenNamesDifferFromRunToRun)
{
    REQUIRE_OR_SKIP(have_strace(), "strace is not installed");
    const bool existing = REPLACES_BY_RENAME;
    if (!existing && UNNAMED_NEW_FILE)
        return; // a new output made unnamed takes its own name, never a hidden one
    std::vector<std::string> names;
    for (int run = 0; run < 3; ++run) {
        create(folder_, {{"in.img", in1000}});
        if (existing)
            create(folder_, {{"out.img", older}});
        EXPECT_EQ(run_tool(folder_, {"in.img", "out.img"},
                      {.runner = {"strace", "-o", "/dev/null", "-e", "inject=renameat:signal=KILL"}}).status, 128 + SIGKILL);
        for (const auto& entry : fs::directory_iterator(folder_)) {
            if (entry.path().filename().string().starts_with(".out.img."))
                names.push_back(entry.path().filename().string());
        }
        fs::remove_all(folder_);
        fs::create_directory(folder_);
    }
    ASSERT_EQ(names.size(), 3U);
    EXPECT_TRUE(names[0] != names[1] && names[1] != names[2] && names[0] != names[2])
        << names[0] << " " << names[1] << " " << names[2];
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

} // namespace
