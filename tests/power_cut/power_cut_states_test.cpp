// SPDX-FileCopyrightText: 2026 the nandprep developers
// SPDX-License-Identifier: MIT
// Every state a disk can hold after a power cut during a run, recorded below the filesystem:
// a filesystem made on a disk of the test's own (tests/power_cut/block_recorder.hpp), the
// run's writes and flushes logged, and each state the log allows (crash_states.hpp) copied,
// mounted, its journal replayed, and judged. Replaced by rename, the output is the old image
// or the whole new one in every state; written in place, also one of the mixes the manual
// page names; after exit 0, the new image and nothing beside it.
#include "tests/power_cut/block_recorder.hpp"
#include "tests/power_cut/crash_states.hpp"
#include "tests/power_cut/loop_device.hpp"

#include "tests/output_support.hpp"
#include "tests/run_tool.hpp"
#include "tests/test_support.hpp"
#include "tests/tool_folder.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using case_printing::operator<<;

constexpr std::uint64_t MEBIBYTE = 1024 * 1024;
// The block a filesystem here writes a file's data by: what a cut writes over, past the end.
constexpr std::size_t FILE_BLOCK = 4096;
// Subsets of each epoch taken at random; an epoch of up to eight writes has all 256.
constexpr std::size_t SAMPLED = 256;
// Which states ctest judges unless NANDPREP_POWER_CUT_SHARE says otherwise.
constexpr const char* DEFAULT_SHARE = "1/10";
// A failing case shows this many of its bad states, and counts the rest.
constexpr int SHOWN_FAILURES = 8;

const std::string missing = "missing";

// A filesystem as the kernel here has it: made on the recorder's disk, mounted with these
// options. Each disk is the smallest its mkfs takes (the recorder keeps only the pages
// written, so size costs nothing). ext4 is made with its inode tables and journal written
// at once, not by a thread after the mount, and mounted with commit=60: what reaches the
// disk during a run is what the run makes it write, not the timer's commit.
struct filesystem_case {
    std::string name;
    std::string type;
    std::uint64_t size;
    std::string mkfs;
    std::string options;
};

const filesystem_case filesystems[] = {
    {"Ext4Ordered", "ext4", 64 * MEBIBYTE, "mkfs.ext4 -q -F -b 4096 -E lazy_itable_init=0,lazy_journal_init=0",
        "data=ordered,commit=60"},
    {"Ext4Writeback", "ext4", 64 * MEBIBYTE, "mkfs.ext4 -q -F -b 4096 -E lazy_itable_init=0,lazy_journal_init=0",
        "data=writeback,commit=60"},
    {"Ext4Journal", "ext4", 64 * MEBIBYTE, "mkfs.ext4 -q -F -b 4096 -E lazy_itable_init=0,lazy_journal_init=0",
        "data=journal,commit=60"},
    {"Xfs", "xfs", 300 * MEBIBYTE, "mkfs.xfs -q -f", ""},
    {"Btrfs", "btrfs", 128 * MEBIBYTE, "mkfs.btrfs -q -f", ""},
};

struct scenario {
    std::string name;
    std::string input;
    std::string old_content; // `missing`: a new output
    std::string converted;
    int user; // who runs the tool; -1 root
    mode_t folder_mode; // of the output's folder, owned by root
    bool without_proc = false; // a tmpfs over /proc in the test's mount namespace
    // out/out.img is a file of out/volume bind-mounted there, which refuses the rename.
    bool bind_mounted = false;
};

// The folder only root may write refuses a new file to nobody: the output is rewritten in
// place. A folder nobody may write and search but not list can only be synced whole. A
// bind-mounted file refuses the rename only once the new file is whole and synced.
const scenario scenarios[] = {
    {"NewOutput", in1000, missing, out1000, -1, 0755},
    {"Replacement", in1000, older, out1000, -1, 0755},
    {"Copy", in512, older, in512, -1, 0755},
    {"LargestImage", in8192, older, out8192, -1, 0755},
    {"InPlaceOverAShorterFile", in1000, older, out1000, NOBODY, 0555},
    {"InPlaceOverALongerFile", in1000, in8192, out1000, NOBODY, 0555},
    {"InPlaceOverABindMountedFile", in1000, in8192, out1000, -1, 0755, false, true},
    // The new file hidden from the start, synced, then refused the rename: its name must be
    // gone from the disk before a byte is written in place.
    {"InPlaceOverABindMountedFileWithoutProc", in1000, in8192, out1000, -1, 0755, true, true},
    {"InPlaceOverAShorterBindMountedFileWithoutProc", in1000, older, out1000, -1, 0755, true, true},
    {"InAFolderItMayNotList", in1000, older, out1000, NOBODY, 0333},
    {"WithoutProc", in1000, older, out1000, -1, 0755, true},
};

// How the tool writes the output, as it was built, and so what it may leave.
struct way {
    std::string name;
    bool in_place = false; // rewritten in place: a mix the manual page names may be left
    // The new file was named (hidden) when it was made, and synced: it may stand whole
    // beside the old output until the run ends.
    bool named_first = false;
    int status = 0;
};

way way_of(const scenario& s)
{
    const bool unnamed = UNNAMED_NEW_FILE && !s.without_proc;
    const way by_rename = unnamed ? way{"by rename, the new file unnamed until it is whole"}
                                  : way{"by rename, the new file hidden from the start", false, true};
    const way in_place = {"in place", true};
    const bool existing = s.old_content != missing;
    if (s.folder_mode == 0555)
        return in_place;
    if (s.folder_mode == 0333) {
        if (!REACHES_UNLISTED_FOLDERS)
            return {"refused", false, false, 10};
        return REPLACES_BY_RENAME && SYNCS_UNLISTED_FOLDERS ? by_rename : in_place;
    }
    if (s.bind_mounted && REPLACES_BY_RENAME)
        return {std::string("in place once the rename was refused, the new file ")
                + (unnamed ? "unnamed" : "hidden from the start"),
            true, !unnamed};
    return !existing || REPLACES_BY_RENAME ? by_rename : in_place;
}

// What the judge knows of a run: the output before and after, how the tool wrote it, and
// where the output's bytes are in its folder, with what stands beside them unchanged.
struct expectation {
    std::string old_content;
    std::string converted;
    way taken;
    std::string target = "out.img";
    folder_state scaffolding = {};
};

bool hidden(const std::string& name)
{
    return name.starts_with(".out.img.");
}

std::string zeros(std::size_t count)
{
    return std::string(count, '\0');
}

// The mixes a rewrite in place may leave, which the manual page names, or "".
std::string in_place_mix(const std::string& held, const std::string& old_content, const std::string& image)
{
    const std::size_t old_length = old_content.size();
    const std::size_t length = image.size();
    if (old_length > length) {
        if (held == image + old_content.substr(length))
            return "the new image over the old file's tail";
        const std::size_t block_end = std::min(old_length, (length + FILE_BLOCK - 1) / FILE_BLOCK * FILE_BLOCK);
        if (held == image + zeros(block_end - length) + old_content.substr(block_end))
            return "the new image, zeros to the end of its block, then the old bytes";
    }
    if (old_length < length && held == image.substr(0, old_length))
        return "the new image's first bytes at the old length";
    return "";
}

// Whose bytes a file holds, run by run: "0-1111 the new image's, 1112-4095 zeros".
std::string described(const std::string& held, const std::string& old_content, const std::string& image)
{
    const auto kind_at = [&](std::size_t at, char previous) {
        const bool is_new = at < image.size() && held[at] == image[at];
        const bool is_old = old_content != missing && at < old_content.size() && held[at] == old_content[at];
        const bool is_zero = held[at] == '\0';
        const bool fits[] = {is_new, is_old, is_zero};
        const char kinds[] = {'n', 'o', 'z'};
        for (int k = 0; k < 3; ++k) {
            if (fits[k] && kinds[k] == previous)
                return previous; // a byte both could be goes on with the run it is in
        }
        for (int k = 0; k < 3; ++k) {
            if (fits[k])
                return kinds[k];
        }
        return '?';
    };
    const std::map<char, std::string> words = {
        {'n', "the new image's"}, {'o', "the old file's"}, {'z', "zeros"}, {'?', "neither's"}};
    std::string runs;
    char run = 0;
    std::size_t start = 0;
    for (std::size_t at = 0; at <= held.size(); ++at) {
        const char kind = at < held.size() ? kind_at(at, run) : 0;
        if (kind == run && at < held.size())
            continue;
        if (at > 0)
            runs += (runs.empty() ? "" : ", ") + std::to_string(start) + "-" + std::to_string(at - 1) + " " + words.at(run);
        run = kind;
        start = at;
    }
    return std::to_string(held.size()) + " bytes" + (runs.empty() ? "" : " (" + runs + ")");
}

// What a state holds of the output's folder, named, and whether the judge takes it.
struct verdict {
    bool good;
    std::string seen;
};

verdict judged_file(const std::string& held, const expectation& e)
{
    if (held == e.old_content)
        return {true, e.old_content == missing ? "no output" : "the old image"};
    if (held == e.converted)
        return {true, "the new image"};
    const std::string mix = held == missing || !e.taken.in_place || e.old_content == missing
        ? ""
        : in_place_mix(held, e.old_content, e.converted);
    if (!mix.empty())
        return {true, mix};
    return {false, held == missing ? "no output" : "out.img of " + described(held, e.old_content, e.converted)};
}

verdict judge(const folder_state& folder, const expectation& e, bool after_exit)
{
    std::string held = missing;
    std::vector<std::string> others;
    for (const auto& [name, content] : folder.entries) {
        const auto kept = e.scaffolding.entries.find(name);
        if (name == e.target)
            held = content;
        else if (kept == e.scaffolding.entries.end() || kept->second != content)
            others.push_back(name);
    }
    for (const auto& [name, content] : e.scaffolding.entries) {
        if (folder.entries.count(name) == 0)
            others.push_back(name + " gone");
    }
    if (after_exit) {
        const int status = e.taken.status;
        const std::string due = status == 0 ? e.converted : e.old_content;
        if (held == due && others.empty())
            return {true, "after the exit, " + std::string(status == 0 ? "the new image" : "the old image")};
        return {false, "after the exit, " + judged_file(held, e).seen + (others.empty() ? "" : " beside " + joined(others))};
    }
    // Named from the start, the new file may stand whole beside the old output once synced.
    if (others.size() == 1 && hidden(others[0]) && e.taken.named_first && held == e.old_content
        && folder.entries.at(others[0]) == e.converted)
        return {true, "a hidden file holding the new image beside " + judged_file(held, e).seen};
    if (!others.empty()) {
        std::string beside;
        for (const std::string& name : others) {
            const auto found = folder.entries.find(name);
            beside += " '" + name + "'";
            if (found != folder.entries.end())
                beside += " (" + described(found->second, missing, e.converted) + ")";
        }
        return {false, judged_file(held, e).seen + " beside" + beside};
    }
    return judged_file(held, e);
}

// A file descriptor closed at the end of its scope.
struct descriptor {
    int number = -1;
    ~descriptor()
    {
        if (number >= 0)
            close(number);
    }
};

// A mount of the test's own, unmounted at the end of its scope.
struct mounted_at {
    fs::path at;
    bool mounted = false;
    ~mounted_at()
    {
        if (mounted)
            umount2(at.c_str(), MNT_DETACH);
    }
};

bool mount_disk(const std::string& device, const fs::path& at, const filesystem_case& f, const std::string& options,
    mounted_at& guard, std::string& failure)
{
    if (mount(device.c_str(), at.c_str(), f.type.c_str(), 0, options.c_str()) != 0) {
        failure = errno == ENODEV ? "the kernel has no " + f.type
                                  : "mounting " + f.type + " failed: " + std::strerror(errno);
        return false;
    }
    guard.at = at;
    guard.mounted = true;
    return true;
}

// What a state's disk holds in the output's folder once mounted, its journal replayed:
// the disk copied into a file of memory of its own, on a loop device of its own.
bool state_on(const disk_image& disk, const filesystem_case& f, const fs::path& at, folder_state& held,
    std::string& failure)
{
    descriptor copy{memfd_create("nandprep-power-cut-state", MFD_CLOEXEC)};
    if (copy.number < 0 || ftruncate(copy.number, static_cast<off_t>(disk.size)) != 0) {
        failure = std::string("no file in memory for the state: ") + std::strerror(errno);
        return false;
    }
    for (const auto& [page, bytes] : disk.pages) {
        if (pwrite(copy.number, bytes.data(), bytes.size(), static_cast<off_t>(page * DISK_PAGE))
            != static_cast<ssize_t>(bytes.size())) {
            failure = std::string("copying the state: ") + std::strerror(errno);
            return false;
        }
    }
    const loop_device loop(copy.number, false);
    if (!loop.failure().empty()) {
        failure = loop.failure();
        return false;
    }
    mounted_at guard;
    if (!mount_disk(loop.path(), at, f, "", guard, failure)) {
        failure = "the state does not mount: " + failure;
        return false;
    }
    held = fs::exists(at / "out") ? state_of(at / "out") : folder_state({{"out", "missing"}});
    if (umount2(at.c_str(), 0) == 0)
        guard.mounted = false;
    return true;
}

// A recorded run: the disk before it and the log of its writes and flushes.
struct recording {
    disk_image before;
    std::vector<disk_event> log;
    int status = -1;
    std::string err;
};

// What a case needs before anything of it is written, which a case skips without (and fails
// without under NANDPREP_TEST_STRICT): root, a mount namespace of its own, FUSE and loop
// devices. Empty where all is there, else what is missing.
std::string missing_setup(bool private_mounted)
{
    if (geteuid() != 0)
        return "recording a disk needs root: FUSE and loop devices, and mounts";
    if (!private_mounted)
        return mount_failure();
    if (access("/dev/fuse", R_OK | W_OK) != 0)
        return std::string("no /dev/fuse to serve the recorder's disk: ") + std::strerror(errno);
    if (access("/dev/loop-control", R_OK | W_OK) != 0)
        return std::string("no loop devices (/dev/loop-control): ") + std::strerror(errno);
    return "";
}

std::string program_of(const std::string& command)
{
    return command.substr(0, command.find(' '));
}

bool have_program(const std::string& program)
{
    return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// The recorder's disk, a loop device with direct I/O over it, a filesystem made on it and
// mounted at `at`; set up by `prepare`, synced, then logged while `run` runs. Everything is
// let go before it returns, whatever happened.
bool record(const filesystem_case& f, const fs::path& base, const fs::path& at,
    const std::function<void()>& prepare, const std::function<void(recording&)>& run, recording& recorded,
    std::string& failure)
{
    fs::create_directory(base / "recorder");
    block_recorder recorder(base / "recorder", disk_image{f.size, {}});
    if (!recorder.failure().empty()) {
        failure = recorder.failure();
        return false;
    }
    const descriptor backing{open(recorder.file().c_str(), O_RDWR | O_DIRECT | O_CLOEXEC)};
    const loop_device loop(backing.number, true);
    if (backing.number < 0 || !loop.failure().empty()) {
        failure = backing.number < 0 ? "the recorder's file cannot be opened for direct I/O" : loop.failure();
        return false;
    }
    if (!loop.direct_io()) {
        failure = "the loop device did not take direct I/O over the recorder's file: it would log the page cache's writes";
        return false;
    }
    if (!loop.backed_by(recorder.file().string())) {
        failure = loop.path() + " is not over the recorder's file: it is not handed to " + program_of(f.mkfs);
        return false;
    }
    if (std::system((f.mkfs + " " + loop.path() + " >/dev/null 2>&1").c_str()) != 0) {
        failure = f.mkfs + " failed on " + loop.path();
        return false;
    }
    mounted_at guard;
    if (!mount_disk(loop.path(), at, f, f.options, guard, failure))
        return false;
    prepare();
    const descriptor whole{open(at.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (whole.number < 0 || syncfs(whole.number) != 0) {
        failure = "syncing the prepared filesystem failed";
        return false;
    }
    recorded.before = recorder.start_log();
    run(recorded);
    recorded.log = recorder.stop_log();
    return true;
}

// The share of the states a run judges, and the seed of its samples, from the environment:
// NANDPREP_POWER_CUT_SHARE ("all" or K/M, by default DEFAULT_SHARE), the salt that chooses
// which states a share takes (NANDPREP_POWER_CUT_SALT: CI gives a hash of the source tree),
// and NANDPREP_POWER_CUT_SEED, which repeats a sample that failed.
bool share_from_environment(state_share& share)
{
    const char* text = std::getenv("NANDPREP_POWER_CUT_SHARE");
    const char* salt = std::getenv("NANDPREP_POWER_CUT_SALT");
    share.salt = salt != nullptr ? salt : "";
    return parse_share(text != nullptr ? text : DEFAULT_SHARE, share);
}

std::uint64_t seed_from_environment()
{
    if (const char* text = std::getenv("NANDPREP_POWER_CUT_SEED"))
        return std::strtoull(text, nullptr, 10);
    std::random_device random;
    return (std::uint64_t{random()} << 32U) | random();
}

// What a case's judge saw: each kind of state, and how many the share left out.
struct tally {
    std::map<std::string, int> seen;
    int judged = 0;
    int left_out = 0;
    int bad = 0;
    std::vector<std::string> shown; // the first bad states, described
};

// "12 writes, 4 flushes: 3 | 1 | 6 | 1 | 1": the writes between each flush and the next.
std::string log_shape(const std::vector<disk_event>& log)
{
    std::size_t writes = 0;
    std::size_t flushes = 0;
    std::size_t epoch = 0;
    std::string shape;
    for (const disk_event& event : log) {
        if (!event.flush) {
            ++writes;
            ++epoch;
            continue;
        }
        ++flushes;
        shape += std::to_string(epoch) + " | ";
        epoch = 0;
    }
    return std::to_string(writes) + " writes, " + std::to_string(flushes) + " flushes: " + shape + std::to_string(epoch);
}

std::string summary(const tally& t)
{
    std::string text;
    for (const auto& [seen, count] : t.seen)
        text += (text.empty() ? "" : "; ") + std::to_string(count) + " " + seen;
    return text;
}

// Judges the states judged whatever the share, then each state in the share, until the
// first bad one where `until_bad`. False where a state could not be mounted at all.
bool judge_states(const std::string& name, const recording& r, const filesystem_case& f, const fs::path& at,
    const expectation& e, const state_share& share, std::uint64_t seed, bool until_bad, tally& t)
{
    std::vector<crash_state> states = crash_states(r.log, seed, SAMPLED);
    std::stable_partition(states.begin(), states.end(), [](const crash_state& state) { return state.always; });
    for (const crash_state& state : states) {
        if (!state.always && !in_share(share, name + ": " + state.name)) {
            ++t.left_out;
            continue;
        }
        folder_state held;
        std::string failure;
        if (!state_on(disk_in(r.before, r.log, state), f, at, held, failure)) {
            t.shown.push_back("'" + state.name + "': " + failure + "; " + writes_held(r.log, state));
            return false;
        }
        ++t.judged;
        const verdict v = judge(held, e, state.after_exit);
        ++t.seen[(v.good ? "" : "BAD: ") + v.seen];
        if (v.good)
            continue;
        if (++t.bad <= SHOWN_FAILURES)
            t.shown.push_back("'" + state.name + "' holds " + v.seen + "; " + writes_held(r.log, state));
        if (until_bad)
            return true;
    }
    return true;
}

struct power_cut_case {
    std::string name;
    scenario s;
    filesystem_case f;
};

std::vector<power_cut_case> power_cut_cases()
{
    std::vector<power_cut_case> cases;
    for (const scenario& s : scenarios) {
        for (const filesystem_case& f : filesystems)
            cases.push_back({s.name + "On" + f.name, s, f});
    }
    return cases;
}

class PowerCutStates : public Mounted, public testing::WithParamInterface<power_cut_case> {
protected:
    // The old output in the folder the case gives it, nobody's and writable by nobody; or
    // in out/volume, bind-mounted over an empty out/out.img.
    void prepare(const scenario& s)
    {
        create(folder_, {{"in.img", s.input}, {"out", "folder"}});
        const fs::path old_file = folder_ / "out" / (s.bind_mounted ? "volume/out.img" : "out.img");
        if (s.bind_mounted)
            create(folder_ / "out", {{"volume", "folder"}, {"out.img", ""}});
        if (s.old_content != missing) {
            write_file(old_file, s.old_content);
            ASSERT_EQ(chown(old_file.c_str(), NOBODY, NOBODY), 0);
            ASSERT_EQ(chmod(old_file.c_str(), 0666), 0);
        }
        if (s.bind_mounted) {
            ASSERT_EQ(mount(old_file.c_str(), (folder_ / "out" / "out.img").c_str(), nullptr, MS_BIND, nullptr), 0)
                << std::strerror(errno);
        }
        ASSERT_EQ(chmod((folder_ / "out").c_str(), s.folder_mode), 0);
    }

    static expectation expected(const scenario& s)
    {
        expectation e{s.old_content, s.converted, way_of(s)};
        if (s.bind_mounted) {
            e.target = "volume/out.img";
            e.scaffolding = {{"out.img", ""}, {"volume", "folder"}};
        }
        return e;
    }
};

// Every state holds the old image or the whole new one (or, in place, a mix the manual page
// names; or, where the new file is named from the start, that file whole beside the old
// image); every state after exit 0 the new image alone.
TEST_P(PowerCutStates, LeaveTheOldImageOrTheNewOne)
{
    const power_cut_case& c = GetParam();
    const std::string why = missing_setup(private_);
    REQUIRE_OR_SKIP(why.empty(), why);
    REQUIRE_OR_SKIP(have_program(program_of(c.f.mkfs)), program_of(c.f.mkfs) + " is not installed");
    state_share share;
    ASSERT_TRUE(share_from_environment(share)) << "NANDPREP_POWER_CUT_SHARE is 'all' or K/M with 0 < K <= M";
    const std::uint64_t seed = seed_from_environment();
    const fs::path tool = tool_for_another_user();
    const expectation e = expected(c.s);
    bool proc_hidden = true;
    recording r;
    std::string failure;
    const bool recorded = record(c.f, base_, folder_, [&] { prepare(c.s); }, [&](recording& run) {
        std::optional<proc_put_back> back;
        if (c.s.without_proc) {
            proc_hidden = mount_tmpfs("/proc", "size=4k");
            back.emplace();
            proc_hidden = proc_hidden && !fs::exists("/proc/self");
        }
        const tool_run ran = run_tool(folder_, {"in.img", "out/out.img"}, {.user = c.s.user, .tool = tool});
        run.status = ran.status;
        run.err = ran.err;
        if (c.s.bind_mounted)
            umount2((folder_ / "out" / "out.img").c_str(), MNT_DETACH);
    }, r, failure);
    REQUIRE_OR_SKIP(recorded || !failure.starts_with("the kernel has no"), failure);
    ASSERT_TRUE(recorded) << failure;
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(proc_hidden) << "/proc could not be hidden";
    ASSERT_EQ(r.status, e.taken.status) << r.err;
    fs::create_directory(base_ / "state");
    tally t;
    const bool all_mounted = judge_states(c.name, r, c.f, base_ / "state", e, share, seed, false, t);
    for (const std::string& shown : t.shown)
        ADD_FAILURE() << c.name << " (" << e.taken.name << ", NANDPREP_POWER_CUT_SEED=" << seed << "): " << shown;
    ASSERT_TRUE(all_mounted) << "a state did not mount, and the rest were not judged";
    EXPECT_EQ(t.bad, 0) << t.bad << " bad states in all";
    std::printf("%s, %s; %s; %d states judged, %d left out by the share %s; seed %llu: %s\n", c.name.c_str(),
        e.taken.name.c_str(), log_shape(r.log).c_str(), t.judged, t.left_out, share_text(share).c_str(),
        static_cast<unsigned long long>(seed), summary(t).c_str());
}

INSTANTIATE_TEST_SUITE_P(Output, PowerCutStates, testing::ValuesIn(power_cut_cases()), case_name<power_cut_case>);

// Two writers of the test's own that write out.img through a hidden name as the tool does,
// each without one of its syncs. A recorder that missed what the disk may lose would find
// every state good for them. The unsynced file is renamed to a new name: renamed over an
// old file, ext4 and btrfs start writing its data at once, and whether that lands before
// the rename's commit is left to chance.
struct writer {
    std::string name;
    bool syncs_its_file;
    bool syncs_the_folder;
    std::string old_content;
};

const writer writers[] = {
    {"RenamesAnUnsyncedFile", false, true, missing},
    {"NeverSyncsTheFolder", true, false, older},
};

// Writes the image into a hidden name and renames it to out.img, in a process of its own
// that makes only those calls (and the syncs the writer makes).
int run_writer(const fs::path& folder, const std::string& image, const writer& w)
{
    const pid_t child = fork();
    if (child == 0) {
        const int at = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const int file = openat(at, ".out.img.writer", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        const bool written = at >= 0 && file >= 0
            && write(file, image.data(), image.size()) == static_cast<ssize_t>(image.size())
            && (!w.syncs_its_file || fsync(file) == 0) && close(file) == 0
            && renameat(at, ".out.img.writer", at, "out.img") == 0 && (!w.syncs_the_folder || fsync(at) == 0);
        _exit(written ? 0 : 1);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct writer_case {
    std::string name;
    writer w;
    filesystem_case f;
    bool leaves_bad_states;
};

// Every filesystem here can lose a folder's unsynced rename. A file's unsynced data every
// one can lose too, but for ext4 with data=journal: it journals the data in the transaction
// that holds the rename, or in an earlier one, so no state can hold the name without the
// bytes; there a bad state would be one the recorder made up. (ext4's ordered mode writes a
// file's data before the commit that allocates its blocks, but a file renamed to a new name
// has none allocated yet: its bytes wait for writeback, and the name is durable without
// them.)
std::vector<writer_case> writer_cases()
{
    std::vector<writer_case> cases;
    for (const writer& w : writers) {
        for (const filesystem_case& f : filesystems) {
            const bool journals_data = f.options.find("data=journal") != std::string::npos;
            cases.push_back({w.name + "On" + f.name, w, f, w.syncs_its_file || !journals_data});
        }
    }
    return cases;
}

class PowerCutSelfCheck : public Mounted, public testing::WithParamInterface<writer_case> {};

TEST_P(PowerCutSelfCheck, FindsTheStatesAWriterWithoutASyncLeaves)
{
    const writer_case& c = GetParam();
    const std::string why = missing_setup(private_);
    REQUIRE_OR_SKIP(why.empty(), why);
    REQUIRE_OR_SKIP(have_program(program_of(c.f.mkfs)), program_of(c.f.mkfs) + " is not installed");
    const std::uint64_t seed = seed_from_environment();
    recording r;
    std::string failure;
    const bool recorded = record(c.f, base_, folder_, [&] {
        create(folder_, {{"out", "folder"}});
        if (c.w.old_content != missing)
            write_file(folder_ / "out" / "out.img", c.w.old_content);
    }, [&](recording& run) { run.status = run_writer(folder_ / "out", out1000, c.w); }, r, failure);
    REQUIRE_OR_SKIP(recorded || !failure.starts_with("the kernel has no"), failure);
    ASSERT_TRUE(recorded) << failure;
    ASSERT_EQ(r.status, 0);
    fs::create_directory(base_ / "state");
    tally t;
    expectation e; // set member by member: g++ 12 at -O3 takes a nested list for uninitialized
    e.old_content = c.w.old_content;
    e.converted = out1000;
    e.taken.name = "by rename, through a hidden name";
    e.taken.named_first = true;
    const state_share every_state;
    const bool all_mounted = judge_states(c.name, r, c.f, base_ / "state", e, every_state, seed,
        c.leaves_bad_states, t);
    for (const std::string& shown : t.shown)
        std::printf("%s: %s\n", c.name.c_str(), shown.c_str());
    ASSERT_TRUE(all_mounted) << "a state did not mount";
    if (c.leaves_bad_states) {
        EXPECT_GT(t.bad, 0) << "the recorder saw no reordering: " << t.judged << " states of " << log_shape(r.log)
                            << ", every one good (seed " << seed << ")";
    } else {
        EXPECT_EQ(t.bad, 0) << "the recorder made a state this filesystem rules out (seed " << seed << ")";
        std::printf("%s: %d states of %s, every one good, as the filesystem makes them\n", c.name.c_str(), t.judged,
            log_shape(r.log).c_str());
    }
}

INSTANTIATE_TEST_SUITE_P(Writer, PowerCutSelfCheck, testing::ValuesIn(writer_cases()), case_name<writer_case>);

// A log of two epochs closed by a flush and a third the run left open: writes 0, 1 | 3, 4, 5
// | 7 (2 and 6 are the flushes).
std::vector<disk_event> a_log()
{
    std::vector<disk_event> log;
    for (const bool flush : {false, false, true, false, false, false, true, false})
        log.push_back({flush, log.size() * DISK_PAGE, std::vector<std::uint8_t>(flush ? 0 : DISK_PAGE, 1)});
    return log;
}

using write_set = std::vector<std::size_t>;

TEST(CrashStates, HoldEveryWriteOfTheEpochsBeforeAndSubsetsOfTheirOwn)
{
    const std::vector<crash_state> states = crash_states(a_log(), 1, 2);
    std::map<write_set, const crash_state*> by_writes;
    for (const crash_state& state : states) {
        EXPECT_TRUE(by_writes.emplace(state.writes, &state).second) << state.name << " is there twice";
        EXPECT_EQ(state.after_exit, state.epoch == 3 || state.name == "at flush 2") << state.name;
        EXPECT_EQ(state.always, state.name == "before the run" || state.name == "at flush 2") << state.name;
    }
    // Every subset of the epochs of two writes and of one (with two samples, four subsets or
    // fewer are each taken); each prefix of the epoch of three and each of its writes left out
    // alone, and two samples drawn there.
    for (const write_set& held : {write_set{}, write_set{0}, write_set{1}, write_set{0, 1}, write_set{0, 1, 3},
             write_set{0, 1, 3, 4}, write_set{0, 1, 4, 5}, write_set{0, 1, 3, 5}, write_set{0, 1, 3, 4, 5},
             write_set{0, 1, 3, 4, 5, 7}})
        EXPECT_EQ(by_writes.count(held), 1U) << testing::PrintToString(held);
    EXPECT_LE(states.size(), 10U + 2 * 2);
    EXPECT_EQ(by_writes.at({})->name, "before the run");
    EXPECT_EQ(by_writes.at({0, 1, 3, 4, 5})->name, "at flush 2");
    EXPECT_EQ(by_writes.at({0, 1, 3, 4, 5, 7})->name, "epoch 3: its writes 1 of 1");
}

TEST(CrashStates, TheSameSeedDrawsTheSameSamples)
{
    std::vector<disk_event> log;
    for (std::size_t write = 0; write < 20; ++write)
        log.push_back({false, write * DISK_PAGE, std::vector<std::uint8_t>(DISK_PAGE, 1)});
    const auto names = [&](std::uint64_t seed) {
        std::vector<std::string> drawn;
        for (const crash_state& state : crash_states(log, seed, 16))
            drawn.push_back(state.name);
        return drawn;
    };
    EXPECT_EQ(names(7), names(7));
    EXPECT_NE(names(7), names(8));
}

TEST(CrashStates, AShareTakesItsPartChosenBySalt)
{
    state_share share;
    for (const char* refused : {"", "0/3", "4/3", "1/", "/3", "1/3/4", "a/b", "-1/3"})
        EXPECT_FALSE(parse_share(refused, share)) << refused;
    ASSERT_TRUE(parse_share("all", share));
    EXPECT_TRUE(in_share(share, "any state"));
    ASSERT_TRUE(parse_share("1/10", share));
    int taken = 0;
    int taken_by_another_salt = 0;
    int both = 0;
    state_share salted = share;
    salted.salt = "another tree";
    for (int state = 0; state < 10000; ++state) {
        const std::string name = "state " + std::to_string(state);
        taken += in_share(share, name) ? 1 : 0;
        taken_by_another_salt += in_share(salted, name) ? 1 : 0;
        both += in_share(share, name) && in_share(salted, name) ? 1 : 0;
    }
    EXPECT_NEAR(taken, 1000, 100);
    EXPECT_NEAR(taken_by_another_salt, 1000, 100);
    EXPECT_LT(both, 200) << "another salt takes other states";
}

class BlockRecorder : public Mounted {};

// "flush", or "block 5: 4096 bytes of 1" (of -1 where they differ).
std::string event_text(const disk_event& event)
{
    if (event.flush)
        return "flush";
    const bool same = std::all_of(
        event.bytes.begin(), event.bytes.end(), [&](std::uint8_t byte) { return byte == event.bytes[0]; });
    return "block " + std::to_string(event.offset / DISK_PAGE) + ": " + std::to_string(event.bytes.size()) + " bytes of "
        + std::to_string(same ? event.bytes[0] : -1);
}

bool write_block(int device, std::uint64_t at, std::uint8_t value, int flags)
{
    alignas(DISK_PAGE) std::array<std::uint8_t, DISK_PAGE> block{};
    block.fill(value);
    iovec bytes{block.data(), block.size()};
    return pwritev2(device, &bytes, 1, static_cast<off_t>(at * DISK_PAGE), flags) == static_cast<ssize_t>(block.size());
}

// What the design rests on (block_recorder.cpp): through a loop device with direct I/O,
// each write the recorder is given is logged in the order it was sent and waited for,
// with its bytes; a sync of the device is logged as a flush; a FUA write (O_DIRECT with
// RWF_DSYNC) as the write, then a flush.
TEST_F(BlockRecorder, LogsEachWriteInOrderAndEachFlush)
{
    const std::string why = missing_setup(private_);
    REQUIRE_OR_SKIP(why.empty(), why);
    fs::create_directory(base_ / "recorder");
    block_recorder recorder(base_ / "recorder", disk_image{MEBIBYTE, {}});
    ASSERT_EQ(recorder.failure(), "");
    const descriptor backing{open(recorder.file().c_str(), O_RDWR | O_DIRECT | O_CLOEXEC)};
    ASSERT_GE(backing.number, 0) << std::strerror(errno);
    const loop_device loop(backing.number, true);
    ASSERT_EQ(loop.failure(), "");
    ASSERT_TRUE(loop.direct_io()) << "the loop device took no direct I/O over the recorder's file";
    const descriptor device{open(loop.path().c_str(), O_RDWR | O_DIRECT | O_CLOEXEC)};
    ASSERT_GE(device.number, 0) << std::strerror(errno);
    recorder.start_log();
    // Out of order on the disk, so that the log's order can only be the order sent.
    const std::uint64_t blocks[] = {5, 1, 9, 3, 7};
    for (std::uint8_t at = 0; at < 5; ++at) {
        ASSERT_TRUE(write_block(device.number, blocks[at], static_cast<std::uint8_t>(at + 1), 0)) << std::strerror(errno);
        if (at == 2) {
            ASSERT_EQ(fsync(device.number), 0);
        }
    }
    ASSERT_TRUE(write_block(device.number, 11, 0xFA, RWF_DSYNC)) << std::strerror(errno);
    std::vector<std::string> seen;
    for (const disk_event& event : recorder.stop_log())
        seen.push_back(event_text(event));
    // The kernel may sync a device once more after a synchronous write: flushes, no write.
    while (seen.size() > 8 && seen.back() == "flush")
        seen.pop_back();
    EXPECT_EQ(seen, std::vector<std::string>({"block 5: 4096 bytes of 1", "block 1: 4096 bytes of 2",
        "block 9: 4096 bytes of 3", "flush", "block 3: 4096 bytes of 4", "block 7: 4096 bytes of 5",
        "block 11: 4096 bytes of 250", "flush"}));
}

} // namespace
