// A fresh folder for each test that runs the tool, with the files it reads and leaves.
#ifndef NANDPREP_TESTS_TOOL_FOLDER_HPP
#define NANDPREP_TESTS_TOOL_FOLDER_HPP

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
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
