// SPDX-FileCopyrightText: 2026 the nandprep developers
// SPDX-License-Identifier: MIT
// The built nandprep-info run on real files: its lines, its messages and its status.
#include "tests/run_tool.hpp"
#include "tests/test_support.hpp"
#include "tests/tool_folder.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

struct info_case {
    std::string name; // also the test's name: letters and digits only
    folder_state files; // left as they are
    std::vector<std::string> arguments;
    int status;
    std::string out;
    std::string err;
    run_options options = {};
};

std::ostream& operator<<(std::ostream& out, const info_case& c)
{
    return out << c.name;
}

const std::string small = as_text(boot_image(300));
const std::string program = as_text(boot_image(1000));
const std::string converted = as_text(with_chain_loader(boot_image(1000), 3));
const std::string twice = as_text(with_chain_loader(with_chain_loader(boot_image(1000), 3), 3));
const std::string miscounted = as_text(with_chain_loader(boot_image(1000), 2));
const std::string too_long_to_convert = as_text(boot_image(8200));
const std::string too_long = as_text(boot_image(9000));
const std::string not_an_image = "tarv, in lower case, and no more";

const std::string boots_small = ": boot image, 300 bytes, fits in one 512-byte block: boots\n";
const std::string boots_converted =
    ": converted boot image, 1112 bytes (1000 before conversion), block count 3: boots\n";
const std::string needs_converting = ": boot image, 1000 bytes, longer than one 512-byte block and "
                                     "without the chain loader: convert it with nandprep\n";
const std::string cannot_convert = ": boot image, 8200 bytes, without the chain loader and longer "
                                   "than the 8192 bytes nandprep converts: make the program smaller\n";
const std::string wrong_count = ": converted boot image, 1112 bytes, block count 2 where its length "
                                "needs 3: convert the original image again\n";
const std::string converted_twice = ": the chain loader appears twice: the image was converted again "
                                    "after conversion; convert the original image once\n";
const std::string no_header =
    ": not a boot image: it does not begin with the 16-byte header and its magic \"TARV\"\n";
const std::string longer_than_any = ": longer than 8304 bytes, the longest image nandprep writes: "
                                    "make the program smaller\n";
const std::string usage = "Usage: nandprep-info [-q] <image>...\n";

std::string not_opened(const std::string& path)
{
    return "nandprep-info: Could not open '" + path + "' for reading\n";
}

const folder_state every_kind = {{"small.img", small}, {"program.img", program},
    {"fw.nand", converted}, {"twice.nand", twice}, {"miscounted.nand", miscounted},
    {"large.img", too_long_to_convert}, {"huge.img", too_long}, {"text.txt", not_an_image}};

const info_case cases[] = {
    {"EveryKind", every_kind,
        {"small.img", "program.img", "fw.nand", "twice.nand", "miscounted.nand", "large.img",
            "huge.img", "text.txt"},
        1,
        "small.img" + boots_small + "program.img" + needs_converting + "fw.nand" + boots_converted
            + "twice.nand" + converted_twice + "miscounted.nand" + wrong_count + "large.img"
            + cannot_convert + "huge.img" + longer_than_any + "text.txt" + no_header,
        ""},
    {"AllBoot", every_kind, {"fw.nand", "small.img"}, 0,
        "fw.nand" + boots_converted + "small.img" + boots_small, ""},
    {"TheSameFileTwice", every_kind, {"fw.nand", "fw.nand"}, 0,
        "fw.nand" + boots_converted + "fw.nand" + boots_converted, ""},
    {"MissingAmongOthers", every_kind, {"program.img", "missing.img", "fw.nand"}, 10,
        "program.img" + needs_converting + "fw.nand" + boots_converted, not_opened("missing.img")},
    {"MissingAmongImagesThatBoot", every_kind, {"missing.img", "fw.nand"}, 10,
        "fw.nand" + boots_converted, not_opened("missing.img")},
    {"EmptyName", every_kind, {""}, 10, "", not_opened("")},
    {"QuietAllBoot", every_kind, {"-q", "fw.nand", "small.img"}, 0, "", ""},
    {"QuietOneWouldNotBoot", every_kind, {"-q", "fw.nand", "twice.nand"}, 1, "", ""},
    {"QuietMissing", every_kind, {"-q", "missing.img", "fw.nand"}, 10, "", not_opened("missing.img")},
    {"DoubleDashBeforeADashedName", {{"-q", converted}}, {"--", "-q"}, 0, "-q" + boots_converted, ""},
    {"QuietThenDoubleDash", {{"-q", converted}}, {"-q", "--", "-q"}, 0, "", ""},
    {"LoneDashIsAFile", {{"-", small}}, {"-"}, 0, "-" + boots_small, ""},
    {"OptionAfterAnImageIsAFile", every_kind, {"fw.nand", "-q"}, 10, "fw.nand" + boots_converted,
        not_opened("-q")},
    {"NamesWithPercentAndSpaces", {{"100% sure %s %n.img", converted}, {" lead ing", small}},
        {"100% sure %s %n.img", " lead ing"}, 0,
        "100% sure %s %n.img" + boots_converted + " lead ing" + boots_small, ""},
    {"NoArguments", every_kind, {}, 10, "", usage},
    {"QuietAlone", every_kind, {"-q"}, 10, "", usage},
    {"DoubleDashAlone", every_kind, {"--"}, 10, "", usage},
    {"UnknownOption", every_kind, {"-x", "fw.nand"}, 10, "", usage},
    {"QuietTwiceInOneArgument", every_kind, {"-qq", "fw.nand"}, 10, "", usage},
    {"LongOption", every_kind, {"--quiet", "fw.nand"}, 10, "", usage},
#ifdef _WIN32
    {"Folder", {{"dir", "folder"}}, {"dir"}, 10, "", not_opened("dir")}, // Windows opens no folder
#else
    {"Folder", {{"dir", "folder"}}, {"dir"}, 10, "", "nandprep-info: Could not read 'dir'\n"},
    {"EndlessDevice", {{"zero", "link to /dev/zero"}}, {"zero"}, 1, "zero" + no_header, ""},
    {"EmptyDevice", {{"null", "device 1:3"}}, {"null"}, 1, "null" + no_header, ""},
    {"StandardOutputFull", {{"fw.nand", converted}, {"full", "device 1:7"}}, {"fw.nand"}, 10,
        "", "nandprep-info: Could not write to standard output\n", {.output_file = "full"}},
    {"StandardOutputClosed", {{"fw.nand", converted}}, {"fw.nand"}, 10, "",
        "nandprep-info: Could not write to standard output\n", {.closed_streams = STANDARD_OUTPUT}},
    {"QuietWithStandardOutputClosed", {{"fw.nand", converted}}, {"-q", "fw.nand"}, 0, "", "",
        {.closed_streams = STANDARD_OUTPUT}},
#endif
};

class NandprepInfo : public ToolFolder, public testing::WithParamInterface<info_case> {};

TEST_P(NandprepInfo, PrintsTheExpectedLinesMessagesAndStatus)
{
    const info_case& c = GetParam();
    create(folder_, c.files);
    run_options options = c.options;
    options.program = "nandprep-info";
    options.tool = NANDPREP_INFO_PATH;
    if (!options.output_file.empty())
        options.output_file = folder_ / options.output_file;
    const tool_run run = run_tool(folder_, c.arguments, options);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(state_of(folder_), c.files);
}

std::string case_name(const testing::TestParamInfo<info_case>& info)
{
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Images, NandprepInfo, testing::ValuesIn(cases), case_name);

} // namespace
