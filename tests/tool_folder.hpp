// SPDX-FileCopyrightText: 2026 the nandprep developers
// SPDX-License-Identifier: MIT
// A fresh folder for each test that runs the tool, with the files it reads and leaves.
#ifndef NANDPREP_TESTS_TOOL_FOLDER_HPP
#define NANDPREP_TESTS_TOOL_FOLDER_HPP

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <map>
#include <ostream>
#include <random>
#include <string>

inline std::string file_content(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::filesystem::path& path, const std::string& content)
{
    std::ofstream(path, std::ios::binary) << content;
}

// Each entry's name with a file's bytes, or "folder", "fifo" or "link to TARGET".
struct folder_state {
    folder_state(std::initializer_list<std::pair<const std::string, std::string>> initial = {})
        : entries(initial)
    {
    }
    bool operator==(const folder_state&) const = default;
    std::map<std::string, std::string> entries;
};

// Shows sizes and a checksum rather than kilobytes of binary.
inline void PrintTo(const folder_state& state, std::ostream* out)
{
    for (const auto& [name, content] : state.entries) {
        std::uint32_t sum = 2166136261U;
        for (const char byte : content)
            sum = (sum ^ static_cast<std::uint8_t>(byte)) * 16777619U;
        *out << "\n  '" << name << "': " << content.size() << " bytes, FNV-1a " << std::hex << sum
             << std::dec << (content.size() < 40 ? " \"" + content + "\"" : "");
    }
}

inline void create(const std::filesystem::path& folder, const folder_state& state)
{
    for (const auto& [name, content] : state.entries) {
        const std::filesystem::path path = folder / name;
        if (content == "folder")
            std::filesystem::create_directory(path);
        else if (content.starts_with("link to "))
            std::filesystem::create_symlink(content.substr(8), path);
#ifndef _WIN32
        else if (content == "fifo")
            mkfifo(path.c_str(), 0644);
#endif
        else
            write_file(path, content);
    }
}

inline folder_state state_of(const std::filesystem::path& folder)
{
    folder_state state;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        const std::string name = entry.path().lexically_relative(folder).generic_string();
        if (entry.is_symlink())
            state.entries[name] = "link to " + std::filesystem::read_symlink(entry.path()).string();
        else if (entry.is_directory())
            state.entries[name] = "folder";
        else if (entry.is_fifo())
            state.entries[name] = "fifo";
        else
            state.entries[name] = file_content(entry.path());
    }
    return state;
}

// base_ holds folder_, the tool's working directory, and whatever a test keeps beside it.
class ToolFolder : public testing::Test {
protected:
    void SetUp() override
    {
        std::random_device random;
        do
            base_ = std::filesystem::temp_directory_path() / ("nandprep-test-" + std::to_string(random()));
        while (!std::filesystem::create_directory(base_));
        folder_ = base_ / "folder";
        std::filesystem::create_directory(folder_);
    }

    void TearDown() override { std::filesystem::remove_all(base_); }

    std::filesystem::path base_;
    std::filesystem::path folder_;
};

#endif
