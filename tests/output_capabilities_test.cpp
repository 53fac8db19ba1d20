// SPDX-FileCopyrightText: 2026 the nandprep developers
// SPDX-License-Identifier: MIT
// Each step beyond POSIX that this build takes (output/capabilities.hpp), shown by what a user
// sees where the host offers it and where the tool was built without it (NANDPREP_WITHOUT,
// as another host lacks it); either way the output is the old image or the whole new one,
// with its rights. The proc, device_size, syncfs and o_path steps show in the direct and
// replace tests; F_FULLFSYNC is macOS's alone.
#include "tests/output_support.hpp"
#include "tests/run_tool.hpp"
#include "tests/test_support.hpp"
#include "tests/tool_folder.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

namespace fs = std::filesystem;

namespace {

// strace refuses the rename: the file is rewritten in place.
const std::vector<std::string> rename_refused = {"-e", "inject=renameat:error=EXDEV"};

class Capabilities : public Mounted {
protected:
    void reset(const folder_state& files)
    {
        fs::permissions(folder_, fs::perms(0755));
        for (const auto& entry : fs::directory_iterator(folder_))
            fs::remove_all(entry.path());
        create(folder_, files);
    }

    std::string left(const std::string& name = "out.img") const
    {
        return fs::exists(folder_ / name) ? file_content(folder_ / name) : "missing";
    }

    std::size_t entries() const
    {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()));
    }

    // O_TMPFILE: a new output killed while it is written leaves nothing, where a hidden name
    // made with the file is left behind.
    bool unnamed_until_whole()
    {
        reset({{"in.img", in1000}});
        const tool_run run = run_tool(folder_, {"in.img", "out.img"},
            {.runner = {"strace", "-o", "/dev/null", "-e", "inject=pwrite64:signal=KILL"}});
        EXPECT_EQ(run.status, 128 + SIGKILL);
        EXPECT_EQ(left(), "missing");
        return entries() == 1;
    }

    // Linux's attributes (and an append-only folder told): replaced by rename, the output's other
    // names keep the old image; written in place, which keeps every attribute, they have the new.
    bool replaced_by_rename()
    {
        reset({{"in.img", in1000}, {"out.img", older}});
        fs::create_hard_link(folder_ / "out.img", folder_ / "other.img");
        EXPECT_EQ(run_tool(folder_, {"in.img", "out.img"}).status, 0);
        EXPECT_EQ(left(), out1000);
        return left("other.img") == older;
    }

    // Real-time signals: SIGRTMIN+2 during a new output's write waits for the whole new image,
    // where it would end the run before there is any.
    bool realtime_signals_held()
    {
        reset({{"in.img", in1000}});
        const tool_run run = run_tool(folder_, {"in.img", "out.img"},
            {.runner = {"strace", "-o", "/dev/null", "-e", "inject=pwrite64:signal=36"}});
        EXPECT_EQ(run.status, 128 + 36);
        EXPECT_TRUE(left() == "missing" || left() == out1000);
        return left() == out1000;
    }

    // flock: a rewrite waits for the lock flock(1) holds on the output, and goes on once it is
    // let go; a POSIX record lock does not see it.
    bool waits_for_flock()
    {
        reset({{"in.img", in1000}, {"out.img", older}});
        held_lock lock(folder_ / "out.img", held_lock::by_flock, held_lock::let_go);
        EXPECT_TRUE(lock.held());
        std::vector<std::string> runner = {"timeout", "-s", "KILL", "60", "strace", "-o", "/dev/null"};
        runner.insert(runner.end(), rename_refused.begin(), rename_refused.end());
        const tool_run run = run_tool(folder_, {"in.img", "out.img"}, {.runner = runner});
        const bool waited = lock.release();
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(left(), out1000);
        return waited;
    }

    // A reservation: a file that the run may write but not read, rewritten on a full disk, is
    // left exactly as it was; unreserved, the write fails where the disk ends.
    bool reserved_on_a_full_disk()
    {
        if (!mount_tmpfs(folder_, "size=64k,mode=0555")) {
            ADD_FAILURE() << mount_failure();
            return false;
        }
        create(folder_, {{"in.img", in8192}, {"out.img", older}});
        fs::permissions(folder_ / "out.img", fs::perms(0222));
        fill(folder_ / "filler");
        const tool_run run = run_tool(folder_, {"in.img", "out.img"}, {.user = NOBODY, .tool = tool_for_another_user()});
        EXPECT_EQ(run.status, 10);
        EXPECT_EQ(fs::status(folder_ / "out.img").permissions(), fs::perms(0222));
        return left() == older;
    }
};

TEST_F(Capabilities, EachStepTakenWhereOfferedAndDoneWithoutElsewhere)
{
    REQUIRE_OR_SKIP(have_strace() && geteuid() == 0, "strace, and root for another user and a mount");
    REQUIRE_OR_SKIP(private_, mount_failure());
    const struct {
        const char* step;
        bool offered;
        std::function<bool()> taken;
    } steps[] = {
        {"o_tmpfile", UNNAMED_NEW_FILE, [&] { return unnamed_until_whole(); }},
        {"xattr, append_flags", REPLACES_BY_RENAME, [&] { return replaced_by_rename(); }},
        {"realtime_signals", NANDPREP_HAVE_REALTIME_SIGNALS != 0, [&] { return realtime_signals_held(); }},
        {"flock", NANDPREP_HAVE_FLOCK != 0, [&] { return waits_for_flock(); }},
        {"fallocate", RESERVES_ROOM, [&] { return reserved_on_a_full_disk(); }}, // last: it mounts the folder
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.step);
        EXPECT_EQ(s.taken(), s.offered);
    }
}

// The steps that reach a folder the user may write and search but not list: O_PATH opens it
// to search it, syncfs makes a name made there durable. Without O_PATH the output is out of
// reach; without syncfs an existing one is rewritten in place, and a new one is refused.
TEST_F(Capabilities, AFolderTheUserMayNotList)
{
    REQUIRE_OR_SKIP(geteuid() == 0, "another user needs root");
    const fs::path tool = tool_for_another_user();
    for (const bool existing : {true, false}) {
        SCOPED_TRACE(existing ? "an existing output" : "a new output");
        reset({{"in.img", in1000}});
        if (existing) {
            create(folder_, {{"out.img", older}});
            ASSERT_EQ(chown((folder_ / "out.img").c_str(), NOBODY, NOBODY), 0);
            fs::permissions(folder_ / "out.img", fs::perms(0666));
        }
        const ino_t before = stat_of(folder_ / "out.img").st_ino;
        fs::permissions(folder_, fs::perms(0333));
        const tool_run run = run_tool(folder_, {"in.img", "out.img"}, {.user = NOBODY, .tool = tool});
        fs::permissions(folder_, fs::perms(0755));
        const bool reached = REACHES_UNLISTED_FOLDERS && (existing || SYNCS_UNLISTED_FOLDERS);
        EXPECT_EQ(run.status, reached ? 0 : 10) << run.err;
        EXPECT_EQ(left(), reached ? out1000 : existing ? older : "missing");
        if (existing && reached) {
            EXPECT_EQ(stat_of(folder_ / "out.img").st_ino != before, SYNCS_UNLISTED_FOLDERS && REPLACES_BY_RENAME);
        }
        EXPECT_EQ(entries(), existing || reached ? 2U : 1U);
    }
}

} // namespace
