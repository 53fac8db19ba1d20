// SPDX-FileCopyrightText: 2026 the nandprep developers
// SPDX-License-Identifier: MIT
#include "tool/nandprep.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Makes an absent argument comparable and printable: a std::string cannot be built from a null
// pointer, and comparing the pointers themselves would compare addresses, not text.
std::string shown(const char* text)
{
    return text == nullptr ? "(absent)" : text;
}

TEST(ArgumentScan, TakesTwoFileNamesAndTheValueOfC)
{
    // A refused option does not stop the scan. In "-xc" the x sets the error, yet c still takes
    // "v"; in "--c" the second dash is refused and c takes "in.img", which leaves "out.img" as the
    // input. A later value replaces an earlier one, and a last -c without a value is no error.
    const struct {
        std::vector<const char*> arguments;
        const char* input;
        const char* output;
        const char* value;
        int surplus;
        bool refused;
    } cases[] = {
        {{}, nullptr, nullptr, nullptr, 0, true},
        {{"in.img"}, "in.img", nullptr, nullptr, 0, true},
        {{"in.img", "out.img"}, "in.img", "out.img", nullptr, 0, false},
        {{"a", "b", "c"}, "a", "b", nullptr, 1, true},
        {{"a", "b", "c", "d"}, "a", "b", nullptr, 2, true},
        {{"-c", "x", "in.img", "out.img"}, "in.img", "out.img", "x", 0, false},
        {{"-cx", "in.img", "out.img"}, "in.img", "out.img", "x", 0, false},
        {{"in.img", "-c", "out.img"}, "in.img", nullptr, "out.img", 0, true},
        {{"in.img", "out.img", "-c"}, "in.img", "out.img", nullptr, 0, false},
        {{"-c", "-x", "in.img", "out.img"}, "in.img", "out.img", "-x", 0, false},
        {{"-", "in.img", "out.img"}, "in.img", "out.img", nullptr, 0, false},
        {{"-x", "in.img", "out.img"}, "in.img", "out.img", nullptr, 0, true},
        {{"-C", "in.img", "out.img"}, "in.img", "out.img", nullptr, 0, true},
        {{"--c", "in.img", "out.img"}, "out.img", nullptr, "in.img", 0, true},
        {{"-xc", "v", "a", "b", "c"}, "a", "b", "v", 1, true},
        {{"-cv", "-xcw", "a", "b"}, "a", "b", "w", 0, true},
        {{"--", "a", "b"}, "a", "b", nullptr, 0, true},
        {{"", "out.img"}, "", "out.img", nullptr, 0, false},
        {{"a", "", ""}, "a", "", nullptr, 1, true},
    };
    for (const auto& c : cases) {
        // Unlike main's argv, this one has no null pointer at its end, so the scan must stop by
        // the count.
        std::vector<const char*> argv = {"nandprep"};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        std::string trace;
        // The quotes keep an empty argument visible in a failure's trace.
        for (const char* argument : c.arguments)
            trace += std::string("'") + argument + "' ";
        SCOPED_TRACE(trace);
        const command_line line = scan_command_line(static_cast<int>(argv.size()), argv.data());
        EXPECT_EQ(shown(line.input_path), shown(c.input));
        EXPECT_EQ(shown(line.output_path), shown(c.output));
        EXPECT_EQ(shown(line.option_value), shown(c.value));
        EXPECT_EQ(line.surplus_file_names, c.surplus);
        EXPECT_EQ(line.error, c.refused);
    }
}

// The kernel gives even an empty vector a program name, so this runs in-process only.
TEST(ArgumentScanDeathTest, EmptyArgumentVectorGetsTheToolsName)
{
    const char* const argv[] = {nullptr};
    // The call ends its process, so it runs in a child. The anchored pattern allows nothing on
    // standard error but the usage line, with a name although argv[0] is null.
    EXPECT_EXIT(parse_command_line(0, argv), testing::ExitedWithCode(FAILURE_EXIT_STATUS),
        "^Usage: nandprep <prog.img> <out.img>\n$");
}

} // namespace
