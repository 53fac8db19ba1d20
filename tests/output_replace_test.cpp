// SPDX-FileCopyrightText: 2026 the nandprep developers
// SPDX-License-Identifier: MIT
// The replace by rename under the real conditions that can lose it or widen it: the old
// file's rights and attributes, an append-only folder, the order of the durable steps and a
// power cut right after the run, no /proc, hidden names taken and long names, hard links, and
// many runs into one output.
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

bool have_acl_tools()
{
    return std::system("setfacl --version >/dev/null 2>&1 && getfacl --version >/dev/null 2>&1") == 0;
}

std::string quoted(const fs::path& path)
{
    return "'" + path.string() + "'";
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
    std::size_t old_length = 0; // of the old file's bytes; 0: a short one, the image its length
};

const rights_case rights_cases[] = {
    {"OwnerGroupAndMode", NOBODY, NOBODY, 0640, -1, -1, {}, 0755, -1, "", true},
    {"ExecutableByAll", NOBODY, NOBODY, 0755, -1, -1, {}, 0755, -1, "", true},
    {"SetIdBits", NOBODY, NOBODY, 06755, -1, -1, {}, 0755, -1, "", true},
    {"StickyBit", NOBODY, NOBODY, 01755, -1, -1, {}, 0755, -1, "", true},
    // The write of a caller without CAP_FSETID clears them; its owner sets them again.
    {"SetIdBitsOfThePlainUsersOwnFile", NOBODY, NOBODY, 04755, NOBODY, -1, {}, 0777, -1, "", true},
    {"SetIdBitsOfAFileRewrittenInPlace", NOBODY, NOBODY, 02755, NOBODY, -1, {}, 0555, -1, "", false},
    // Longer than the image, it is cut too, which clears them again.
    {"SetIdBitsOfALongerFileRewrittenInPlace", NOBODY, NOBODY, 06755, NOBODY, -1, {}, 0555, -1, "", false, {}, {}, "",
        9000},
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
    write_file(out / "out.img", c.old_length == 0 ? older : std::string(c.old_length, 'o'));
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

// The suite fills only filesystems it mounted itself: pointed at a folder of the real disk,
// fill() writes nothing and fails the test that asked.
TEST_F(Output, FillingARealDiskIsRefused)
{
    std::size_t written = 1;
    EXPECT_NONFATAL_FAILURE(written = fill(folder_ / "filler"), "fills only a filesystem the test mounted itself");
    EXPECT_EQ(written, 0U);
    EXPECT_FALSE(fs::exists(folder_ / "filler"));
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
