// SPDX-FileCopyrightText: 2026 the nandprep developers
// SPDX-License-Identifier: MIT
// nandprep-info's argument scan.
#include "inspect/nandprep_info.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Runs each argument list in the table through scan_info_command_line and compares the images, the
// quiet flag and the refusal with the row. Options count only before the first image or "--": "a"
// "-q" gives two images, while "-q" "--" "--" gives quiet and one image named "--". A list without
// an image is refused.
TEST(InfoArgumentScan, TakesQuietThenTheImages)
{
    const struct {
        std::vector<const char*> arguments;
        std::vector<std::string> images;
        bool quiet;
        bool refused;
    } cases[] = {
        {{}, {}, false, true},
        {{"a"}, {"a"}, false, false},
        {{"a", "b", "c"}, {"a", "b", "c"}, false, false},
        {{"-q", "a"}, {"a"}, true, false},
        {{"-q"}, {}, true, true},
        {{"-q", "-q", "a"}, {"a"}, true, false},
        {{"a", "-q"}, {"a", "-q"}, false, false},
        {{"--", "-q"}, {"-q"}, false, false},
        {{"-q", "--", "--"}, {"--"}, true, false},
        {{"--"}, {}, false, true},
        {{"-"}, {"-"}, false, false},
        {{"-q", "-", "a"}, {"-", "a"}, true, false},
        {{"-x", "a"}, {"a"}, false, true},
        {{"-qq", "a"}, {"a"}, false, true},
        {{"-Q", "a"}, {"a"}, false, true},
        {{"--quiet", "a"}, {"a"}, false, true},
        {{""}, {""}, false, false},
    };
    for (const auto& c : cases) {
        // The scan expects the program's name first, as main receives it. No null pointer closes
        // this array, so the scan must stop at the count.
        std::vector<const char*> argv = {"nandprep-info"};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        std::string trace;
        // The quotes tell an empty argument, traced as '', from no argument at all.
        for (const char* argument : c.arguments)
            trace += std::string("'") + argument + "' ";
        SCOPED_TRACE(trace);
        const info_command_line line = scan_info_command_line(static_cast<int>(argv.size()), argv.data());
        EXPECT_EQ(std::vector<std::string>(line.images.begin(), line.images.end()), c.images);
        EXPECT_EQ(line.quiet, c.quiet);
        EXPECT_EQ(line.error, c.refused);
    }
}

} // namespace
