// SPDX-FileCopyrightText: 2026 the nandprep developers
// SPDX-License-Identifier: MIT
#include "image/boot_image.hpp"

#include "tests/test_support.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>

namespace {

// What a writer puts into a stream, read back from a file of its own. (Not tmpfile():
// Windows makes that in the root folder of the drive.)
bytes written_by(const std::function<bool(std::FILE*)>& writer)
{
    const std::string path = (std::filesystem::temp_directory_path()
        / ("nandprep-unit-" + std::to_string(std::random_device()()))).string();
    std::FILE* stream = std::fopen(path.c_str(), "w+b");
    EXPECT_NE(stream, nullptr);
    EXPECT_TRUE(writer(stream));
    std::rewind(stream);
    bytes content;
    for (int byte = std::fgetc(stream); byte != EOF; byte = std::fgetc(stream))
        content.push_back(static_cast<std::uint8_t>(byte));
    std::fclose(stream);
    std::remove(path.c_str());
    return content;
}

bytes converted(bytes image)
{
    return written_by([&](std::FILE* out) { return write_with_chain_loader(image, out); });
}

bytes with_byte(bytes image, std::size_t at, std::uint8_t value)
{
    image[at] = value;
    return image;
}

TEST(HeaderCheck, AcceptsSixteenBytesThatOpenWithTheMagic)
{
    const struct {
        std::string name;
        bytes image;
        bool accepted;
    } cases[] = {
        {"empty", {}, false},
        {"magic alone", text("TARV"), false},
        {"15 bytes with the magic", boot_image(15), false},
        {"16 bytes with the magic", boot_image(16), true},
        {"magic and twelve 0xFF", text("TARV\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"), true},
        {"8192 bytes", boot_image(8192), true},
        {"lower case", text("tarv000000000000"), false},
        {"one letter in lower case", text("TARv000000000000"), false},
        {"last magic byte wrong", with_byte(boot_image(16), 3, 'W'), false},
        {"first magic byte wrong", with_byte(boot_image(16), 0, 'S'), false},
        {"magic at byte 1", text("xTARV00000000000"), false},
        {"magic after the header", text("0000000000000000TARV"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(check_image_header(c.image), c.accepted);
    }
}

// The count of 256-word blocks that the output's whole words fill, rounded up.
TEST(BlockCount, CountsTheBlocksTheOutputsWholeWordsFill)
{
    const struct {
        std::size_t length;
        int count;
    } cases[] = {
        {513, 2}, {912, 2}, {913, 2}, {914, 3}, {1024, 3}, {1424, 3}, {1425, 3}, {1426, 4},
        {4096, 9}, {7568, 15}, {7570, 16}, {8080, 16}, {8081, 16}, {8082, 17}, {8192, 17},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        EXPECT_EQ(compute_block_count(c.length), c.count);
    }
    for (std::size_t length = SINGLE_BLOCK_LIMIT + 1; length <= IMAGE_BUFFER_SIZE; ++length) {
        const std::size_t output_words = (length + 112) / 2;
        ASSERT_EQ(compute_block_count(length), static_cast<int>((output_words + 255) / 256))
            << "length " << length;
    }
}

TEST(ChainLoader, SitsAfterTheHeaderHighByteFirst)
{
    const bytes output = converted(boot_image(513));
    ASSERT_EQ(output.size(), 625U);
    EXPECT_EQ(bytes(output.begin() + 16, output.begin() + 128), expected_chain_loader);
}

TEST(ChainLoader, SetsTheBlockCountAndKeepsEveryOtherByte)
{
    const struct {
        std::size_t length;
        std::uint8_t count;
    } cases[] = {{513, 2}, {913, 2}, {914, 3}, {1000, 3}, {4096, 9}, {8192, 17}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        EXPECT_EQ(converted(boot_image(c.length)), with_chain_loader(boot_image(c.length), c.count));
    }
}

TEST(Copy, WritesTheImageUnchanged)
{
    for (const std::size_t length : {16U, 17U, 511U, 512U}) {
        SCOPED_TRACE(length);
        const bytes image = boot_image(length);
        EXPECT_EQ(written_by([&](std::FILE* out) { return write_unchanged(image, out); }), image);
    }
}

} // namespace
