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

std::string replaced(std::string text, const std::string& from, const std::string& to)
{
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
            in_section = line == ".SH " + section;
        } else if (in_section && line.starts_with(".B \"") && line.ends_with("\"")) {
            const std::string tag = line.substr(4, line.size() - 5);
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

struct message_case {
    std::vector<std::string> arguments;
    std::string input; // prog.img's bytes, "folder", or "none"
    std::string output; // out.img: "folder", "full" for a full device, or "none"
};

class ManPage : public ToolFolder {};

TEST_F(ManPage, ListsEveryMessageTheToolPrints)
{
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
TEST_F(ManPage, ListsEveryLineAndMessageNandprepInfoPrints)
{
    const bytes program = boot_image(1000);
    const std::string images[] = {
        as_text(boot_image(300)),
        as_text(with_chain_loader(program, 3)),
        as_text(program),
        as_text(boot_image(8200)),
        as_text(with_chain_loader(program, 2)),
        as_text(with_chain_loader(with_chain_loader(program, 3), 3)),
        "tarv" + as_text(boot_image(16)).substr(4),
        as_text(boot_image(8305)),
        "folder",
        "none",
    };
    const run_options info = {.program = "nandprep-info", .tool = NANDPREP_INFO_PATH};
    std::set<std::string> out;
    std::set<std::string> err = lines_of(run_tool(folder_, {}, info).err);
    for (const auto& image : images) {
        fs::remove_all(folder_);
        fs::create_directory(folder_);
        if (image == "folder")
            fs::create_directory(folder_ / "image");
        else if (image != "none")
            write_file(folder_ / "image", image);
        const tool_run run = run_tool(folder_, {"image"}, info);
        out.merge(lines_of(run.out));
        err.merge(lines_of(run.err));
    }
    make_device(folder_ / "full", "1:7");
    write_file(folder_ / "image", images[0]);
    run_options to_full = info;
    to_full.output_file = folder_ / "full";
    err.merge(lines_of(run_tool(folder_, {"image"}, to_full).err));
    EXPECT_EQ(documented_lines(INFO_MAN_PAGE, "OUTPUT"), out);
    EXPECT_EQ(documented_lines(INFO_MAN_PAGE, "DIAGNOSTICS"), err);
}

} // namespace
