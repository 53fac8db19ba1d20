// SPDX-FileCopyrightText: 2026 the nandprep developers
// SPDX-License-Identifier: MIT
// A run, and every system call of it, tampered with in turn: killed there, its power cut there,
// or failed with the errors a real system gives it. The output is the old image or the whole
// new one, and after status 0 the new one.
#include "tests/output_support.hpp"
#include "tests/run_tool.hpp"
#include "tests/test_support.hpp"
#include "tests/tool_folder.hpp"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using case_printing::operator<<;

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

} // namespace
