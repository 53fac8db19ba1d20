// SPDX-FileCopyrightText: 2026 the nandprep developers
// SPDX-License-Identifier: MIT
// The built tool run on real files: messages, exit status, and every file left afterwards.
#include "tests/run_tool.hpp"
#include "tests/test_support.hpp"
#include "tests/tool_folder.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/statvfs.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using case_printing::operator<<;

struct tool_case {
    std::string name; // also the test's name: letters and digits only
    folder_state before;
    std::vector<std::string> arguments;
    int status;
    std::string err;
    folder_state after;
    run_options options = {};
};

const std::string in16 = as_text(boot_image(16));
const std::string in512 = as_text(boot_image(512));
const std::string in513 = as_text(boot_image(513));
const std::string in1000 = as_text(boot_image(1000));
const std::string in8192 = as_text(boot_image(8192));
const std::string in8193 = as_text(boot_image(8193));
const std::string old_output = "an older output, longer than the 16-byte image";
const std::string usage = "Usage: nandprep <prog.img> <out.img>\n";
const std::string every_byte = as_text(every_byte_image());
// A text-mode read would end at byte 20, and find no more.
const std::string early_eof_8193 = in8193.substr(0, 20) + "\x1A" + in8193.substr(21);
#ifdef _WIN32
const std::string folder_as_input_message = "nandprep: Could not open 'image' for reading\n"; // Windows opens no folder
#else
const std::string folder_as_input_message = "nandprep: Could not read 'image'\n";
#endif
const std::string too_many = "Too many filenames\n";
#ifndef _WIN32
// The kernel takes a path of 4095 bytes and refuses one of 4096; the tool walks it alike.
const std::string path4095 = "." + std::string(4087, '/') + "out.img";
const std::string path4096 = "." + std::string(4088, '/') + "out.img";
const std::string path100000 = std::string(100000, 'n'); // far longer: within one argument's limit
// A link's text with the names after it ("/out.img") in 4095 bytes, and in one more.
const std::string link_to_real4095 = "link to real" + std::string(4083, '/');
const std::string link_to_real4096 = "link to real" + std::string(4084, '/');
#endif

std::string copied(const std::string& path)
{
    return "nandprep: no chain loader needed for '" + path + "', file unchanged.\n";
}

std::string inserted(const std::string& path)
{
    return "nandprep: inserting chain loader for '" + path + "'.\n";
}

std::string loaded(const std::string& image, std::uint8_t block_count)
{
    return as_text(with_chain_loader(text(image), block_count));
}

const tool_case argument_cases[] = {
    {"NoArguments", {{"in.img", in16}}, {}, 10, usage, {{"in.img", in16}}},
    {"OneFileName", {{"in.img", in16}}, {"in.img"}, 10, usage, {{"in.img", in16}}},
    {"ThreeFileNames", {{"in.img", in16}}, {"in.img", "out.img", "c"}, 10, too_many + usage,
        {{"in.img", in16}}},
    {"FourFileNames", {{"in.img", in16}}, {"in.img", "out.img", "c", "d"}, 10,
        too_many + too_many + usage, {{"in.img", in16}}},
    {"ValueOfCIsNoFileName", {{"in.img", in16}}, {"-xc", "v", "in.img", "out.img", "c"}, 10,
        too_many + usage, {{"in.img", in16}}},
    {"UnknownOption", {{"in.img", in16}}, {"-x", "in.img", "out.img"}, 10, usage,
        {{"in.img", in16}}},
    {"CConsumesTheOutputPath", {{"in.img", in16}}, {"in.img", "-c", "out.img"}, 10, usage,
        {{"in.img", in16}}},
    {"CWithValue", {{"in.img", in16}}, {"-c", "x", "in.img", "out.img"}, 0, copied("in.img"),
        {{"in.img", in16}, {"out.img", in16}}},
    {"TrailingCWithoutValue", {{"in.img", in16}}, {"in.img", "out.img", "-c"}, 0,
        copied("in.img"), {{"in.img", in16}, {"out.img", in16}}},
    {"LoneDash", {{"in.img", in16}}, {"-", "in.img", "out.img"}, 0, copied("in.img"),
        {{"in.img", in16}, {"out.img", in16}}},
    {"ProgramNameAsReceived", {{"in.img", in16}}, {"in.img"}, 10,
        "Usage: ./bin/np%s%n <prog.img> <out.img>\n", {{"in.img", in16}},
        {.program = "./bin/np%s%n"}},
    {"ProgramNameWithoutArguments", {{"in.img", in16}}, {}, 10, "Usage: np <prog.img> <out.img>\n",
        {{"in.img", in16}}, {.program = "np"}},
};

const tool_case conversion_cases[] = {
    {"Copies16Bytes", {{"in.img", in16}}, {"in.img", "out.img"}, 0, copied("in.img"),
        {{"in.img", in16}, {"out.img", in16}}},
    {"Copies512BytesOverAnOlderOutput", {{"in.img", in512}, {"out.img", in8192}},
        {"in.img", "out.img"}, 0, copied("in.img"), {{"in.img", in512}, {"out.img", in512}}},
    {"InsertsAt513Bytes", {{"in.img", in513}, {"out.img", old_output}}, {"in.img", "out.img"}, 0,
        inserted("in.img"), {{"in.img", in513}, {"out.img", loaded(in513, 2)}}},
    {"InsertsAt8192Bytes", {{"in.img", in8192}}, {"in.img", "out.img"}, 0, inserted("in.img"),
        {{"in.img", in8192}, {"out.img", loaded(in8192, 17)}}},
    {"ConvertsInPlace", {{"in.img", in1000}}, {"in.img", "in.img"}, 0, inserted("in.img"),
        {{"in.img", loaded(in1000, 3)}}},
    {"OddFileNames", {{"my %s%n 'image'.img", in1000}}, {"my %s%n 'image'.img", "out %d.img"}, 0,
        inserted("my %s%n 'image'.img"),
        {{"my %s%n 'image'.img", in1000}, {"out %d.img", loaded(in1000, 3)}}},
    // Bytes that a text-mode stream would turn or stop at, in the header and the body.
    {"EveryByteValue", {{"in.img", every_byte}}, {"in.img", "out.img"}, 0, inserted("in.img"),
        {{"in.img", every_byte}, {"out.img", loaded(every_byte, 2)}}},
    {"Refuses8193BytesWithAnEarlyEndOfFileByte", {{"in.img", early_eof_8193}}, {"in.img", "in.img"},
        10, "nandprep: input file 'in.img' is larger than 8192 bytes\n", {{"in.img", early_eof_8193}}},

    {"RefusesAHeaderWithoutMagic", {{"in.img", "tarv" + in16.substr(4)}, {"out.img", old_output}},
        {"in.img", "out.img"}, 10, "nandprep: input file 'in.img' does not have NAND information\n",
        {{"in.img", "tarv" + in16.substr(4)}, {"out.img", old_output}}},
    {"RefusesAnEmptyInput", {{"in.img", ""}, {"out.img", old_output}}, {"in.img", "out.img"}, 10,
        "nandprep: input file 'in.img' does not have NAND information\n",
        {{"in.img", ""}, {"out.img", old_output}}},
    {"Refuses15Bytes", {{"in.img", in16.substr(0, 15)}}, {"in.img", "out.img"}, 10,
        "nandprep: input file 'in.img' does not have NAND information\n",
        {{"in.img", in16.substr(0, 15)}}},
    {"Refuses8193Bytes", {{"in.img", in8193}, {"out.img", old_output}}, {"in.img", "out.img"}, 10,
        "nandprep: input file 'in.img' is larger than 8192 bytes\n",
        {{"in.img", in8193}, {"out.img", old_output}}},
    {"Refuses8193BytesInPlace", {{"in.img", in8193}}, {"in.img", "in.img"}, 10,
        "nandprep: input file 'in.img' is larger than 8192 bytes\n", {{"in.img", in8193}}},
    // The length is judged before the header.
    {"Refuses8193BytesWithoutMagic", {{"in.img", "tarv" + in8193.substr(4)}}, {"in.img", "out.img"}, 10,
        "nandprep: input file 'in.img' is larger than 8192 bytes\n", {{"in.img", "tarv" + in8193.substr(4)}}},

    {"MissingInput", {}, {"missing.img", "out.img"}, 10,
        "nandprep: Could not open 'missing.img' for reading\n", {}},
    {"EmptyInputPath", {}, {"", "out.img"}, 10, "nandprep: Could not open '' for reading\n", {}},
    {"FolderAsInput", {{"image", "folder"}, {"out.img", old_output}}, {"image", "out.img"}, 10,
        folder_as_input_message, {{"image", "folder"}, {"out.img", old_output}}},
    {"EmptyOutputPath", {{"in.img", in16}}, {"in.img", ""}, 10,
        "nandprep: Could not open '' for writing\n", {{"in.img", in16}}},
    {"FolderAsOutput", {{"in.img", in16}, {"out", "folder"}}, {"in.img", "out"}, 10,
        "nandprep: Could not open 'out' for writing\n", {{"in.img", in16}, {"out", "folder"}}},
    {"MissingOutputFolder", {{"in.img", in16}}, {"in.img", "no/out.img"}, 10,
        "nandprep: Could not open 'no/out.img' for writing\n", {{"in.img", in16}}},

};

#ifdef _WIN32
// A device is written directly, never replaced.
const tool_case windows_cases[] = {
    {"NullDeviceKept", {{"in.img", in1000}}, {"in.img", "NUL"}, 0, inserted("in.img"), {{"in.img", in1000}}},
};
#else
// Devices, links and names that only POSIX systems have.
const tool_case posix_cases[] = {
    {"DoubleQuotesInAName", {{"in.img", in1000}}, {"in.img", "out \"%d\".img"}, 0,
        inserted("in.img"), {{"in.img", in1000}, {"out \"%d\".img", loaded(in1000, 3)}}},
    {"RefusesAnEndlessDevice", {{"zero", "device 1:5"}, {"out.img", old_output}}, {"zero", "out.img"}, 10,
        "nandprep: input file 'zero' is larger than 8192 bytes\n", {{"zero", "device 1:5"}, {"out.img", old_output}}},
    {"FullDeviceOnCopy", {{"in.img", in16}, {"full", "device 1:7"}}, {"in.img", "full"}, 10,
        copied("in.img") + "nandprep: Could not write 'full'\n",
        {{"in.img", in16}, {"full", "device 1:7"}}},
    {"FullDeviceWithChainLoader", {{"in.img", in8192}, {"full", "device 1:7"}},
        {"in.img", "full"}, 10, inserted("in.img") + "nandprep: Could not write 'full'\n",
        {{"in.img", in8192}, {"full", "device 1:7"}}},
    {"NullDeviceKept", {{"in.img", in1000}, {"null", "device 1:3"}}, {"in.img", "null"}, 0,
        inserted("in.img"), {{"in.img", in1000}, {"null", "device 1:3"}}},
    // A socket cannot be opened as a file is: refused before anything is written.
    {"SocketRefused", {{"in.img", in1000}, {"out.sock", "socket"}}, {"in.img", "out.sock"}, 10,
        "nandprep: Could not open 'out.sock' for writing\n", {{"in.img", in1000}, {"out.sock", "socket"}}},

    // A link is followed to the file it names, which is replaced; the link stays a link.
    {"RelativeLinkIntoAnotherFolder",
        {{"in.img", in1000}, {"links", "folder"}, {"links/out.img", "link to ../real/out.img"},
            {"real", "folder"}, {"real/out.img", old_output}},
        {"in.img", "links/out.img"}, 0, inserted("in.img"),
        {{"in.img", in1000}, {"links", "folder"}, {"links/out.img", "link to ../real/out.img"},
            {"real", "folder"}, {"real/out.img", loaded(in1000, 3)}}},
    {"ChainOfTwoLinks",
        {{"in.img", in16}, {"out.img", "link to next.img"}, {"next.img", "link to real.img"},
            {"real.img", old_output}},
        {"in.img", "out.img"}, 0, copied("in.img"),
        {{"in.img", in16}, {"out.img", "link to next.img"}, {"next.img", "link to real.img"},
            {"real.img", in16}}},
    {"DanglingLinkCreatesItsTarget", {{"in.img", in16}, {"out.img", "link to made.img"}},
        {"in.img", "out.img"}, 0, copied("in.img"),
        {{"in.img", in16}, {"out.img", "link to made.img"}, {"made.img", in16}}},
    {"LinkLoop", {{"in.img", in16}, {"a.img", "link to b.img"}, {"b.img", "link to a.img"}},
        {"in.img", "a.img"}, 10, "nandprep: Could not open 'a.img' for writing\n",
        {{"in.img", in16}, {"a.img", "link to b.img"}, {"b.img", "link to a.img"}}},
    {"LinkToAFolder", {{"in.img", in16}, {"out", "folder"}, {"out.img", "link to out"}},
        {"in.img", "out.img"}, 10, "nandprep: Could not open 'out.img' for writing\n",
        {{"in.img", in16}, {"out", "folder"}, {"out.img", "link to out"}}},
    // Names of one byte, the output's and a link's text.
    {"OneByteNames", {{"in.img", in16}, {"o", "link to r"}, {"r", old_output}}, {"in.img", "o"}, 0,
        copied("in.img"), {{"in.img", in16}, {"o", "link to r"}, {"r", in16}}},
    // A name followed by "/" wants a folder, as the kernel has it: a file, nothing, or what a link
    // of /proc reaches (here standard output, a pipe) is refused; so is the folder ".".
    {"FileNamedAsAFolder", {{"in.img", in16}, {"out.img", old_output}}, {"in.img", "out.img/"}, 10,
        "nandprep: Could not open 'out.img/' for writing\n", {{"in.img", in16}, {"out.img", old_output}}},
    {"NothingNamedAsAFolder", {{"in.img", in16}}, {"in.img", "new.img/"}, 10,
        "nandprep: Could not open 'new.img/' for writing\n", {{"in.img", in16}}},
    {"StandardOutputNamedAsAFolder", {{"in.img", in16}, {"stdout", "link to /proc/self/fd/1"}},
        {"in.img", "stdout/"}, 10, "nandprep: Could not open 'stdout/' for writing\n",
        {{"in.img", in16}, {"stdout", "link to /proc/self/fd/1"}}},
    {"CurrentFolderAsOutput", {{"in.img", in16}}, {"in.img", "."}, 10,
        "nandprep: Could not open '.' for writing\n", {{"in.img", in16}}},
    {"FileOnTheWay", {{"in.img", in16}, {"notes", old_output}}, {"in.img", "notes/out.img"}, 10,
        "nandprep: Could not open 'notes/out.img' for writing\n", {{"in.img", in16}, {"notes", old_output}}},
    // Only "." and ".." are a folder's own names: "..." is a file like any other.
    {"FileNamedThreeDots", {{"in.img", in16}, {"sub", "folder"}, {"sub/...", old_output}}, {"in.img", "sub/..."}, 0,
        copied("in.img"), {{"in.img", in16}, {"sub", "folder"}, {"sub/...", in16}}},
    {"PathOf4095Bytes", {{"in.img", in16}, {"out.img", old_output}}, {"in.img", path4095}, 0, copied("in.img"),
        {{"in.img", in16}, {"out.img", in16}}},
    {"PathOf4096BytesRefused", {{"in.img", in16}, {"out.img", old_output}}, {"in.img", path4096}, 10,
        "nandprep: Could not open '" + path4096 + "' for writing\n", {{"in.img", in16}, {"out.img", old_output}}},
    {"PathOf100000BytesRefused", {{"in.img", in16}}, {"in.img", path100000}, 10,
        "nandprep: Could not open '" + path100000 + "' for writing\n", {{"in.img", in16}}},
    {"NameOf256BytesRefused", {{"in.img", in16}}, {"in.img", std::string(256, 'n')}, 10,
        "nandprep: Could not open '" + std::string(256, 'n') + "' for writing\n", {{"in.img", in16}}},
    {"LinkTextAndTheNamesAfterItIn4095Bytes",
        {{"in.img", in16}, {"l", link_to_real4095}, {"real", "folder"}, {"real/out.img", old_output}},
        {"in.img", "l/out.img"}, 0, copied("in.img"),
        {{"in.img", in16}, {"l", link_to_real4095}, {"real", "folder"}, {"real/out.img", in16}}},
    {"LinkTextAndTheNamesAfterItIn4096BytesRefused",
        {{"in.img", in16}, {"l", link_to_real4096}, {"real", "folder"}, {"real/out.img", old_output}},
        {"in.img", "l/out.img"}, 10, "nandprep: Could not open 'l/out.img' for writing\n",
        {{"in.img", in16}, {"l", link_to_real4096}, {"real", "folder"}, {"real/out.img", old_output}}},
    // Standard error a pipe whose reader has gone away, as in `make ... 2>&1 | head`: each
    // refusal still ends with its status, not by SIGPIPE, and leaves everything as it was.
    {"UsageToAStandardErrorWithoutAReader", {{"in.img", in16}}, {}, 10, "", {{"in.img", in16}},
        {.error_reader_gone = true}},
    {"TooManyNamesToAStandardErrorWithoutAReader", {{"in.img", in16}}, {"in.img", "out.img", "c"}, 10, "",
        {{"in.img", in16}}, {.error_reader_gone = true}},
    {"MissingInputToAStandardErrorWithoutAReader", {}, {"missing.img", "out.img"}, 10, "", {},
        {.error_reader_gone = true}},
    {"NoHeaderToAStandardErrorWithoutAReader", {{"in.img", "tarv" + in16.substr(4)}, {"out.img", old_output}},
        {"in.img", "out.img"}, 10, "", {{"in.img", "tarv" + in16.substr(4)}, {"out.img", old_output}},
        {.error_reader_gone = true}},
    // A failed write through a link to a device leaves both as they were.
    {"FullDeviceThroughTwoLinks",
        {{"in.img", in1000}, {"out.img", "link to full"}, {"full", "device 1:7"}},
        {"in.img", "out.img"}, 10, inserted("in.img") + "nandprep: Could not write 'out.img'\n",
        {{"in.img", in1000}, {"out.img", "link to full"}, {"full", "device 1:7"}}},
};

// A file size limit cuts the output at each boundary that matters, up to one byte short:
// the cut output is reported and removed. At the output's length the run succeeds.
std::vector<tool_case> file_size_cases()
{
    std::vector<tool_case> cases;
    const struct {
        const char* name;
        const std::string& input;
        std::string output;
        std::string message;
    } outputs[] = {
        {"Copy", in512, in512, copied("in.img")},
        {"ChainLoader", in8192, loaded(in8192, 17), inserted("in.img")},
    };
    for (const auto& o : outputs) {
        for (const long limit : {0L, 1L, 15L, 16L, 17L, 127L, 128L, 129L,
                 static_cast<long>(o.output.size()) - 1}) {
            cases.push_back({std::string(o.name) + "CutAt" + std::to_string(limit),
                {{"in.img", o.input}}, {"in.img", "out.img"}, 10,
                o.message + "nandprep: Could not write 'out.img'\n", {{"in.img", o.input}},
                {.file_size_limit = limit}});
        }
        cases.push_back({std::string(o.name) + "FitsItsLimit", {{"in.img", o.input}},
            {"in.img", "out.img"}, 0, o.message, {{"in.img", o.input}, {"out.img", o.output}},
            {.file_size_limit = static_cast<long>(o.output.size())}});
    }
    return cases;
}
#endif

class Nandprep : public ToolFolder, public testing::WithParamInterface<tool_case> {};

TEST_P(Nandprep, LeavesTheExpectedMessagesStatusAndFiles)
{
    const tool_case& c = GetParam();
    if (std::getenv("NANDPREP_TEST_WRAPPER") != nullptr && c.options.program != "nandprep")
        GTEST_SKIP() << "under a wrapper the tool is started by the name nandprep";
#ifndef _WIN32
    REQUIRE_REAL_NODES(c.before);
    // Whatever a case does, this machine's own nodes stay as they were, where it has them.
    const bool full_was_there = fs::is_character_file("/dev/full");
    const bool null_was_there = fs::is_character_file("/dev/null");
#endif
    create(folder_, c.before);
    const tool_run run = run_tool(folder_, c.arguments, c.options);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(state_of(folder_), c.after);
#ifndef _WIN32
    EXPECT_EQ(fs::is_character_file("/dev/full"), full_was_there);
    EXPECT_EQ(fs::is_character_file("/dev/null"), null_was_there);
#endif
}

INSTANTIATE_TEST_SUITE_P(Arguments, Nandprep, testing::ValuesIn(argument_cases), case_name<tool_case>);
INSTANTIATE_TEST_SUITE_P(Conversions, Nandprep, testing::ValuesIn(conversion_cases), case_name<tool_case>);
#ifdef _WIN32
INSTANTIATE_TEST_SUITE_P(Windows, Nandprep, testing::ValuesIn(windows_cases), case_name<tool_case>);
#else
INSTANTIATE_TEST_SUITE_P(Posix, Nandprep, testing::ValuesIn(posix_cases), case_name<tool_case>);
INSTANTIATE_TEST_SUITE_P(FileSizeLimits, Nandprep, testing::ValuesIn(file_size_cases()), case_name<tool_case>);

// Permission bits, as a user they bind: root would ignore them. That user runs a copy of
// the tool, which may have been built in a folder closed to others.
class AnotherUser : public ToolFolder {
protected:
    void SetUp() override
    {
        ToolFolder::SetUp();
        fs::permissions(base_, fs::perms(0755));
        tool_ = base_ / "nandprep";
        fs::copy_file(NANDPREP_PATH, tool_);
        create(folder_, {{"in.img", in1000}, {"out.img", old_output}});
    }

    tool_run run_as_user(const std::vector<std::string>& arguments) const
    {
        return run_tool(folder_, arguments, {.user = user_, .tool = tool_});
    }

    const int user_ = geteuid() == 0 ? 65534 : -1; // nobody
    fs::path tool_;
};

TEST_F(AnotherUser, CannotReadTheInput)
{
    fs::permissions(folder_, fs::perms(0777));
    fs::permissions(folder_ / "in.img", fs::perms::none);
    ASSERT_FALSE(user_can_open(user_, folder_ / "in.img", false));
    const tool_run run = run_as_user({"in.img", "out.img"});
    EXPECT_EQ(run.err, "nandprep: Could not open 'in.img' for reading\n");
    EXPECT_EQ(run.status, 10);
    EXPECT_EQ(file_content(folder_ / "out.img"), old_output);
}

TEST_F(AnotherUser, CannotWriteTheFolder)
{
    fs::remove(folder_ / "out.img");
    fs::permissions(folder_, fs::perms(0555));
    ASSERT_TRUE(user_can_open(user_, folder_ / "in.img", false));
    ASSERT_FALSE(user_can_open(user_, folder_, true));
    const tool_run run = run_as_user({"in.img", "out.img"});
    EXPECT_EQ(run.err, "nandprep: Could not open 'out.img' for writing\n");
    EXPECT_EQ(run.status, 10);
    EXPECT_EQ(state_of(folder_), folder_state({{"in.img", in1000}}));
    fs::permissions(folder_, fs::perms(0755)); // lets TearDown remove it
}

// No new file can be made beside the output, which is rewritten where it is. A write that
// cannot be whole (here a file size limit) leaves it byte for byte as it was.
TEST_F(AnotherUser, MayWriteTheOutputButNotItsFolder)
{
    fs::permissions(folder_ / "out.img", fs::perms(0666));
    fs::permissions(folder_, fs::perms(0555));
    ASSERT_TRUE(user_can_open(user_, folder_ / "out.img", true));
    ASSERT_FALSE(user_can_open(user_, folder_, true));
    const tool_run cut = run_tool(folder_, {"in.img", "out.img"},
        {.file_size_limit = 600, .user = user_, .tool = tool_});
    EXPECT_EQ(cut.err, inserted("in.img") + "nandprep: Could not write 'out.img'\n");
    EXPECT_EQ(cut.status, 10);
    EXPECT_EQ(state_of(folder_), folder_state({{"in.img", in1000}, {"out.img", old_output}}));
    const tool_run whole = run_as_user({"in.img", "out.img"});
    EXPECT_EQ(whole.err, inserted("in.img"));
    EXPECT_EQ(whole.status, 0);
    EXPECT_EQ(state_of(folder_), folder_state({{"in.img", in1000}, {"out.img", loaded(in1000, 3)}}));
    fs::permissions(folder_, fs::perms(0755));
}

// The user's own link in a sticky folder that others may write, and root owns, is followed.
TEST_F(AnotherUser, OwnLinkInASharedStickyFolderIsFollowed)
{
    REQUIRE_OR_SKIP(geteuid() == 0, "another user's own link needs root");
    create(folder_, {{"shared", "folder"}, {"shared/fw.nand", "link to ../out.img"}});
    fs::permissions(folder_ / "shared", fs::perms(01777));
    for (const char* name : {".", "out.img", "shared/fw.nand"})
        ASSERT_EQ(lchown((folder_ / name).c_str(), NOBODY, NOBODY), 0);
    const tool_run run = run_as_user({"in.img", "shared/fw.nand"});
    EXPECT_EQ(run.err, inserted("in.img"));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(file_content(folder_ / "out.img"), loaded(in1000, 3));
}

#ifndef NANDPREP_EMULATOR // the emulator is started, not the set-user-ID tool; strace would trace it
// Installed set-user-ID root, the tool may write what its effective user may, whoever runs it.
TEST_F(AnotherUser, SetUserIdToolWritesAsItsEffectiveUser)
{
    REQUIRE_OR_SKIP(geteuid() == 0, "a set-user-ID root tool needs root");
    struct statvfs mount {};
    REQUIRE_OR_SKIP(statvfs(base_.c_str(), &mount) == 0 && (mount.f_flag & ST_NOSUID) == 0, "the tests' folder is nosuid");
    ASSERT_EQ(chmod(tool_.c_str(), 04755), 0);
    fs::permissions(folder_ / "out.img", fs::perms(0600));
    const tool_run run = run_as_user({"in.img", "out.img"});
    EXPECT_EQ(run.err, inserted("in.img"));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(file_content(folder_ / "out.img"), loaded(in1000, 3));
}

// Set-user-ID another user, run by root, the tool follows its effective user's own link in
// a sticky folder others may write: the kernel's rule is the effective user's, not the real.
TEST_F(AnotherUser, SetUserIdToolFollowsItsEffectiveUsersLinkInASharedStickyFolder)
{
    REQUIRE_OR_SKIP(geteuid() == 0, "a set-user-ID tool of another user needs root");
    struct statvfs mount {};
    REQUIRE_OR_SKIP(statvfs(base_.c_str(), &mount) == 0 && (mount.f_flag & ST_NOSUID) == 0, "the tests' folder is nosuid");
    create(folder_, {{"shared", "folder"}, {"shared/fw.nand", "link to ../out.img"}});
    fs::permissions(folder_ / "shared", fs::perms(01777));
    for (const char* name : {"out.img", "shared/fw.nand"})
        ASSERT_EQ(lchown((folder_ / name).c_str(), NOBODY, NOBODY), 0);
    ASSERT_EQ(chown(tool_.c_str(), NOBODY, NOBODY), 0);
    ASSERT_EQ(chmod(tool_.c_str(), 04755), 0);
    const tool_run run = run_tool(folder_, {"in.img", "shared/fw.nand"}, {.tool = tool_});
    EXPECT_EQ(run.err, inserted("in.img"));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(file_content(folder_ / "out.img"), loaded(in1000, 3));
}

class EarlySignals : public ToolFolder {};

// SIGPIPE and SIGXFSZ are blocked before anything else: sent while the input is read, either
// waits, and the run ends with its own status.
TEST_F(EarlySignals, WriteSignalsSentWhileTheInputIsReadWait)
{
    REQUIRE_OR_SKIP(have_strace(), "strace is not installed");
    for (const char* sent : {"PIPE", "XFSZ"}) {
        SCOPED_TRACE(sent);
        fs::remove(folder_ / "out.img");
        create(folder_, {{"in.img", in1000}});
        const tool_run run = run_tool(folder_, {"in.img", "out.img"},
            {.runner = {"strace", "-o", "/dev/null", "-P", "in.img", "-e", "inject=read:signal=" + std::string(sent) + ":when=1"}});
        EXPECT_TRUE(run.err.ends_with(": inserting chain loader for 'in.img'.\n")) << run.err;
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(state_of(folder_), folder_state({{"in.img", in1000}, {"out.img", loaded(in1000, 3)}}));
    }
}

class Links : public ToolFolder {};

// A link that cannot be read (an I/O error, made here by strace) refuses the output: the
// names after it are never looked for where the link stands.
TEST_F(Links, UnreadableLinkRefused)
{
    REQUIRE_OR_SKIP(have_strace(), "strace is not installed");
    const folder_state before = {{"in.img", in16}, {"l", "link to sub"}, {"sub", "folder"},
        {"sub/out.img", old_output}, {"out.img", old_output}};
    create(folder_, before);
    const tool_run run = run_tool(folder_, {"in.img", "l/out.img"},
        {.runner = {"strace", "-o", "/dev/null", "-e", "inject=readlinkat:error=EIO"}});
    EXPECT_TRUE(run.err.ends_with(": Could not open 'l/out.img' for writing\n")) << run.err;
    EXPECT_EQ(run.status, 10);
    EXPECT_EQ(state_of(folder_), before);
}
#endif
#endif

} // namespace
