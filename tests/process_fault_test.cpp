// SPDX-FileCopyrightText: 2026 the nandprep developers
// SPDX-License-Identifier: MIT
// The built tool under libfiu, failing its Nth file call, then the (N+1)th, until a run gets
// past every call: once failing that call alone, once every call from it on.
//
// The tool must be built without _FORTIFY_SOURCE: that turns fread into __fread_chk,
// which libfiu's wrappers do not catch.
#include "tests/output_support.hpp"
#include "tests/run_tool.hpp"
#include "tests/test_support.hpp"
#include "tests/tool_folder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

// The fault injector built here, named beside the programs under test.
extern const char* const FAULT_INJECTOR;

namespace {

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

enum class step { open_input, read_input, close_input, write_output, sync_rewrite, after_rename };

struct file_call {
    std::string name;
    step part_of;
};

struct image_case {
    const char* name;
    std::string input;
    std::string output;
    std::string message; // the informational line
    std::vector<file_call> calls; // the file calls of a run, in order
};

// What the run must show when a call of the given step is the first to fail. The input's
// close is not examined (nothing was written through it), so failing it alone lets the run
// complete. The folder's sync and the new file's close come after the rename: the new image
// is in place, but the run cannot say it will survive a power cut. Where the tool rewrites the
// output in place instead, a failed sync is undone, unless every call after it fails too.
struct outcome {
    int status;
    std::string err;
    bool replaced = false;
};

outcome expected(const image_case& c, step failed, bool onward)
{
    switch (failed) {
    case step::open_input:
        return {10, "nandprep: Could not open 'in.img' for reading\n"};
    case step::read_input:
        return {10, "nandprep: Could not read 'in.img'\n"};
    case step::close_input:
        if (!onward)
            return {0, c.message, true};
        break;
    case step::write_output:
        break;
    case step::sync_rewrite:
        return {10, c.message + "nandprep: Could not write 'out.img'\n", onward};
    case step::after_rename:
        return {10, c.message + "nandprep: Could not write 'out.img'\n", true};
    }
    return {10, c.message + "nandprep: Could not write 'out.img'\n"};
}

class ProcessFaults : public ToolFolder, public testing::WithParamInterface<bool> {};

TEST_P(ProcessFaults, EveryFailedCallEndsWithItsMessageAndStatus)
{
    const bool onward = GetParam();
    // Replaced by rename: the new file's write and sync, then the name's sync and its close
    // (without /proc, after the close of the old file, opened only to read its attributes,
    // which like the input's cannot lose data); written in place: the write and the sync,
    // then the close.
    std::vector<file_call> output_calls = REPLACES_BY_RENAME
        ? std::vector<file_call>{{"pwrite", step::write_output}, {"fsync", step::write_output},
            {"fsync", step::after_rename}, {"close", step::after_rename}}
        : std::vector<file_call>{{"pwrite", step::write_output}, {"fsync", step::sync_rewrite},
            {"close", step::after_rename}};
    if (REPLACES_BY_RENAME && !NANDPREP_HAVE_PROC)
        output_calls.insert(output_calls.begin(), {"close", step::close_input});
    const auto with_output = [&](std::vector<file_call> input_calls) {
        input_calls.insert(input_calls.end(), output_calls.begin(), output_calls.end());
        return input_calls;
    };
    const image_case cases[] = {
        {"copy", as_text(boot_image(512)), as_text(boot_image(512)),
            "nandprep: no chain loader needed for 'in.img', file unchanged.\n",
            with_output({{"fopen", step::open_input}, {"fread", step::read_input}, {"fclose", step::close_input}})},
        {"chain loader", as_text(boot_image(8192)), as_text(with_chain_loader(boot_image(8192), 17)),
            "nandprep: inserting chain loader for 'in.img'.\n",
            with_output({{"fopen", step::open_input}, {"fread", step::read_input}, {"fclose", step::close_input}})},
    };
    const std::string older = "an older output";
    const fs::path log = base_ / "calls.log";
    // LD_PRELOAD splits at blanks and knows no escape: the libraries are reached through
    // links in the test's own folder, whatever the build folder's name.
    const fs::path preloads = base_;
    ASSERT_EQ(preloads.string().find(' '), std::string::npos) << "the temporary folder's name has a blank";
    fs::create_symlink(FIU_POSIX_PRELOAD, preloads / "fiu.so");
    fs::create_symlink(FAULT_INJECTOR, preloads / "injector.so");
    const std::string preload = "LD_PRELOAD=" + (preloads / "fiu.so").string() + " " + (preloads / "injector.so").string();
    int as_expected = 0;
    int otherwise = 0;
    for (const auto& c : cases) {
        for (std::size_t fail_at = 1;; ++fail_at) {
            SCOPED_TRACE(std::string(c.name) + ", failing call " + std::to_string(fail_at));
            write_file(folder_ / "in.img", c.input);
            write_file(folder_ / "out.img", older);
            std::vector<std::string> environment = {preload,
                "NANDPREP_FAIL_AT=" + std::to_string(fail_at), "NANDPREP_FAIL_LOG=" + log.string()};
            if (onward)
                environment.emplace_back("NANDPREP_FAIL_ONWARD=1");
            const tool_run run = run_tool(folder_, {"in.img", "out.img"}, {.environment = environment});
            const std::vector<std::string> calls = lines_of(file_content(log));
            // Up to the failure the calls are those of a whole run; after it they may differ.
            // Never past either list: a C++ runtime's own stream teardown can add calls at exit.
            for (std::size_t at = 0; at < std::min({calls.size(), fail_at, c.calls.size()}); ++at)
                ASSERT_EQ(calls[at].substr(0, calls[at].find(' ')), c.calls[at].name) << "call " << at + 1;
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(file_content(folder_ / "in.img"), c.input);
            const bool past_every_call = fail_at > c.calls.size();
            if (past_every_call) {
                ASSERT_EQ(calls.size(), c.calls.size()) << "every call was made";
            } else {
                ASSERT_GE(calls.size(), fail_at);
                ASSERT_TRUE(calls[fail_at - 1].ends_with(" FAILED"));
            }
            const outcome want = past_every_call ? outcome{0, c.message, true}
                                                 : expected(c, c.calls[fail_at - 1].part_of, onward);
            EXPECT_EQ(run.status, want.status);
            EXPECT_EQ(run.err, want.err);
            // A failed run leaves the older output as it was, and no new file beside it.
            EXPECT_EQ(file_content(folder_ / "out.img"), want.replaced ? c.output : older);
            EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 2);
            if (past_every_call)
                break;
            ++(run.status == want.status && run.err == want.err ? as_expected : otherwise);
        }
    }
    std::printf("%d injected failures, %d ended as expected, %d did not\n", as_expected + otherwise,
        as_expected, otherwise);
}

std::string mode_name(const testing::TestParamInfo<bool>& mode)
{
    return mode.param ? "EveryCallFromN" : "CallNAlone";
}

INSTANTIATE_TEST_SUITE_P(Injected, ProcessFaults, testing::Values(false, true), mode_name);

} // namespace
