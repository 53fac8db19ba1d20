// SPDX-FileCopyrightText: 2026 the nandprep developers
// SPDX-License-Identifier: MIT
// The manual page's DIAGNOSTICS list exactly the lines the tool prints, word for word.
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

// The bold tags of the DIAGNOSTICS section, with the page's escapes undone.
std::set<std::string> documented_messages()
{
    std::ifstream page(MAN_PAGE);
    std::set<std::string> messages;
    bool in_diagnostics = false;
    for (std::string line; std::getline(page, line);) {
        if (line.starts_with(".SH"))
            in_diagnostics = line == ".SH DIAGNOSTICS";
        else if (in_diagnostics && line.starts_with(".B \"") && line.ends_with("\""))
            messages.insert(replaced(replaced(line.substr(4, line.size() - 5), "\\(aq", "'"), "\\-", "-"));
    }
    return messages;
}

struct message_case {
    std::vector<std::string> arguments;
    std::string input; // prog.img's bytes, "folder", or "none"
    std::string output; // out.img: "folder", "full" for a link to /dev/full, or "none"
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
            fs::create_symlink("/dev/full", folder_ / "out.img");
        std::istringstream err(run_tool(folder_, c.arguments).err);
        for (std::string line; std::getline(err, line);)
            printed.insert(line);
    }
    EXPECT_EQ(documented_messages(), printed);
}

} // namespace
