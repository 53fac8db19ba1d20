// SPDX-FileCopyrightText: 2026 the nandprep developers
// SPDX-License-Identifier: MIT
// The manual pages list exactly the lines the programs print, word for word.
#include "tests/run_tool.hpp"
#include "tests/test_support.hpp"
#include "tests/tool_folder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Runs the command-line tools over a table of inputs, gathers the distinct lines they print, and
// compares them with the bold tags of one section of a manual page. Both sides are sets, so order
// and repetition do not count, but a difference in either direction fails: a printed line the page
// lacks, or a tag that no run produced. A new message therefore needs both a tag in the page and a
// run that provokes it.
std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    // The search resumes after the inserted text, so a replacement that contains the pattern is
    // not replaced again. The pattern must not be empty: it would be found at every position and
    // the loop would not end.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The bold tags of a section, such as DIAGNOSTICS, with the page's escapes undone.
std::set<std::string> documented_lines(const char* page_path, const std::string& section)
{
    std::ifstream page(page_path);
    std::set<std::string> lines;
    bool in_section = false;
    for (std::string line; std::getline(page, line);) {
        if (line.starts_with(".SH")) {
            // The heading must match to the last character, and the next .SH of another name ends
            // the section. A page that cannot be opened yields an empty set.
            in_section = line == ".SH " + section;
        } else if (in_section && line.starts_with(".B \"") && line.ends_with("\"")) {
            // Five characters go: the four of .B, space and quote in front, and the closing quote.
            // A six-character line with x between the quotes gives x.
            const std::string tag = line.substr(4, line.size() - 5);
            // Only these three escapes are undone; a tag with another keeps it and matches no
            // plain printed line.
            lines.insert(replaced(replaced(replaced(tag, "\\(aq", "'"), "\\(dq", "\""), "\\-", "-"));
        }
    }
    return lines;
}

std::set<std::string> lines_of(const std::string& text)
{
    std::set<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        lines.insert(line);
    return lines;
}

// The words "folder", "full" and "none" are reserved here, so no case can give prog.img the bytes
// "folder" or "none".
struct message_case {
    std::vector<std::string> arguments;
    std::string input; // prog.img's bytes, "folder", or "none"
    std::string output; // out.img: "folder", "full" for a full device, or "none"
};

class ManPage : public ToolFolder {};

TEST_F(ManPage, ListsEveryMessageTheToolPrints)
{
    REQUIRE_REAL_NODES(folder_state({{"full", "device 1:7"}}));
    const std::vector<std::string> paths = {"prog.img", "out.img"};
    const message_case cases[] = {
        {{}, "none", "none"},
        {{"prog.img", "out.img", "extra"}, "none", "none"},
        {paths, "none", "none"},
        {paths, "folder", "none"},
        {paths, as_text(boot_image(8193)), "none"},
        {paths, "tarv" + as_text(boot_image(16)).substr(4), "none"},
        {paths, as_text(boot_image(16)), "folder"},
        {paths, as_text(boot_image(16)), "none"},
        {paths, as_text(boot_image(1000)), "none"},
        {paths, as_text(boot_image(1000)), "full"},
    };
    std::set<std::string> printed;
    for (const auto& c : cases) {
        // Starting from an empty folder makes "none" mean absent, even after a case that wrote
        // out.img.
        fs::remove_all(folder_);
        fs::create_directory(folder_);
        if (c.input == "folder")
            fs::create_directory(folder_ / "prog.img");
        else if (c.input != "none")
            write_file(folder_ / "prog.img", c.input);
        if (c.output == "folder")
            fs::create_directory(folder_ / "out.img");
        else if (c.output == "full")
            make_device(folder_ / "out.img", "1:7");
        printed.merge(lines_of(run_tool(folder_, c.arguments).err));
    }
    EXPECT_EQ(documented_lines(MAN_PAGE, "DIAGNOSTICS"), printed);
}

// The lines of OUTPUT are shown for a file named image; those of DIAGNOSTICS too.
// The system's reasons the runs below meet, as the page writes them.
std::string reasons_named(std::string text)
{
    // A reason missing from this list stays in the text and fails the comparison with the page.
    for (const char* reason : {"No such file or directory", "Is a directory", "No space left on device"})
        text = replaced(text, reason, "reason");
    return text;
}

TEST_F(ManPage, ListsEveryLineAndMessageNandprepInfoPrints)
{
    REQUIRE_REAL_NODES(folder_state({{"full", "device 1:7"}}));
    const bytes program = boot_image(1000);
    const std::string converted = as_text(with_chain_loader(program, 3));
    std::string damaged = converted;
    // XOR with a nonzero value changes the byte whatever it was, and the length stays the same.
    damaged[40] = static_cast<char>(damaged[40] ^ 0x5A);
    const std::string twice = as_text(with_chain_loader(with_chain_loader(program, 3), 3));
    // Cut to length, this fills up the dumps: 1112 converted bytes and the rest from 1112 make
    // 8192. With the stray x, 1112 + 425 puts it at offset 1537 and 510 more end at 2048; after a
    // 300-byte image, 300 + 1748 puts it at 2048 and 6143 more end at 8192.
    const std::string erased(8192, '\xFF');
    const struct {
        std::vector<std::string> options;
        std::string image; // its bytes, "folder", or "none"
        std::string original = ""; // prog.img's bytes, or the program
    } runs[] = {
        {{}, as_text(boot_image(300))},
        {{}, converted},
        {{}, as_text(program)},
        {{}, as_text(boot_image(8200))},
        {{}, as_text(with_chain_loader(program, 2))},
        {{}, twice},
        {{}, as_text(with_chain_loader(text(twice), 3))},
        {{}, damaged},
        {{}, as_text(with_chain_loader(boot_image(488), 2))},
        {{}, "tarv" + as_text(boot_image(16)).substr(4)},
        {{}, as_text(boot_image(8305))},
        {{}, "folder"},
        {{}, "none"},
        {{"--against", "prog.img"}, converted},
        {{"--against", "prog.img"}, converted.substr(0, 1100)},
        {{"--dump"}, converted + erased.substr(1112)},
        {{"--dump"}, converted + erased.substr(1112, 1537 - 1112) + "x" + erased.substr(0, 510)},
        {{"--dump"}, as_text(boot_image(300)) + erased.substr(300)},
        {{"--dump"}, as_text(boot_image(300)) + erased.substr(0, 1748) + "x" + erased.substr(0, 6143)},
        {{"--dump"}, "tarv" + as_text(boot_image(16)).substr(4) + erased.substr(16)},
        {{"--dump"}, damaged + erased.substr(1112)},
        {{"--dump"}, converted.substr(0, 512)},
        {{"--against", "prog.img"}, converted, "tarv"},
        {{"--against", "prog.img"}, converted, as_text(boot_image(8193))},
        {{"-x"}, converted},
        {{"--against"}, "none"},
    };
    const run_options info = {.program = "nandprep-info", .tool = NANDPREP_INFO_PATH};
    std::set<std::string> out;
    // The run without arguments stands outside the table, because the loop would add a file name
    // to its empty options.
    std::set<std::string> err = lines_of(run_tool(folder_, {}, info).err);
    for (const auto& run : runs) {
        fs::remove_all(folder_);
        fs::create_directory(folder_);
        write_file(folder_ / "prog.img", run.original.empty() ? as_text(program) : run.original);
        if (run.image == "folder")
            fs::create_directory(folder_ / "image");
        else if (run.image != "none")
            write_file(folder_ / "image", run.image);
        std::vector<std::string> arguments = run.options;
        // Only the lone --against goes without the file name, so that nothing follows the option;
        // with prog.img after it the lists differ and image is added.
        if (run.options != std::vector<std::string>{"--against"})
            arguments.push_back("image");
        const tool_run result = run_tool(folder_, arguments, info);
        out.merge(lines_of(result.out));
        err.merge(lines_of(reasons_named(result.err)));
    }
    // Made after the loop, since each pass empties the folder. Writes to this device fail for lack
    // of space, which provokes the message for standard output that cannot be written.
    make_device(folder_ / "full", "1:7");
    write_file(folder_ / "image", as_text(boot_image(300)));
    run_options to_full = info;
    to_full.output_file = folder_ / "full";
    err.merge(lines_of(reasons_named(run_tool(folder_, {"image"}, to_full).err)));
    // The streams are compared apart, so a line that moves from one to the other fails too.
    EXPECT_EQ(documented_lines(INFO_MAN_PAGE, "OUTPUT"), out);
    EXPECT_EQ(documented_lines(INFO_MAN_PAGE, "DIAGNOSTICS"), err);
}

} // namespace
