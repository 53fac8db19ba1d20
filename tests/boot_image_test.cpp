// SPDX-FileCopyrightText: 2026 the nandprep developers
// SPDX-License-Identifier: MIT
#include "image/boot_image.hpp"

#include "tests/test_support.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace {

// The result is copied into a container of its own before room goes out of scope, so nothing a
// test compares depends on that buffer.
bytes converted(const bytes& image)
{
    std::array<std::uint8_t, CONVERTED_IMAGE_LIMIT> room{};
    const auto output = convert_image(image, room);
    return {output.begin(), output.end()};
}

// Takes the image by value, so the caller's bytes stay as they were. The index is not checked: at
// must lie inside the image.
bytes with_byte(bytes image, std::size_t at, std::uint8_t value)
{
    image[at] = value;
    return image;
}

TEST(HeaderCheck, AcceptsSixteenBytesThatOpenWithTheMagic)
{
    // The lower-case and shifted rows are 16 bytes or longer, so only the magic can refuse them.
    // The 0xFF row shows that the twelve bytes after the magic are not judged.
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

// The one rule of what nandprep takes, for both programs: the length first, then the header.
TEST(InputRule, TakesAHeaderOfUpTo8192BytesAndSaysWhyNot)
{
    const struct {
        std::string name;
        bytes input;
        input_verdict verdict;
        std::string reason;
    } cases[] = {
        {"empty", {}, input_verdict::no_header, "does not have NAND information"},
        {"15 bytes", boot_image(15), input_verdict::no_header, "does not have NAND information"},
        {"16 bytes", boot_image(16), input_verdict::accepted, ""},
        {"8192 bytes", boot_image(8192), input_verdict::accepted, ""},
        {"8193 bytes", boot_image(8193), input_verdict::too_long, "is larger than 8192 bytes"},
        {"8193 bytes without the magic", text(std::string(8193, 'x')), input_verdict::too_long, "is larger than 8192 bytes"},
        {"lower case", text("tarv000000000000"), input_verdict::no_header, "does not have NAND information"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(judge_input(c.input), c.verdict);
        // The reason is asked for the verdict judge_input really gave, not for the table's; an
        // accepted input has an empty one.
        EXPECT_EQ(input_reason(judge_input(c.input)), c.reason);
    }
}

// The count of 256-word blocks that the output's whole words fill, rounded up.
TEST(BlockCount, CountsTheBlocksTheOutputsWholeWordsFill)
{
    // The rows sit on both sides of a step. 913 bytes and the 112 inserted make 1025, so 512 whole
    // words and 2 blocks; 914 make 1026, so 513 words and 3 blocks. An odd last byte fills no
    // word.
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
    // Every inserted length is checked against the formula; ASSERT stops at the first wrong one
    // instead of reporting thousands.
    for (std::size_t length = SINGLE_BLOCK_LIMIT + 1; length <= IMAGE_BUFFER_SIZE; ++length) {
        const std::size_t output_words = (length + 112) / 2;
        ASSERT_EQ(compute_block_count(length), static_cast<int>((output_words + 255) / 256))
            << "length " << length;
    }
}

TEST(ChainLoader, SitsAfterTheHeaderHighByteFirst)
{
    const bytes output = converted(boot_image(513));
    // 513 + 112 bytes. Checked fatally, because the iterators below would run past the end of a
    // shorter output.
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
        // Whole outputs are compared, so a wrong header, a wrong count or a body byte lost behind
        // the inserted part fails here too.
        EXPECT_EQ(converted(boot_image(c.length)), with_chain_loader(boot_image(c.length), c.count));
    }
}

TEST(Copy, KeepsTheImageUnchanged)
{
    // From the shortest accepted image to the longest one copied as it is, with odd lengths to
    // show that the last byte is kept.
    for (const std::size_t length : {16U, 17U, 511U, 512U}) {
        SCOPED_TRACE(length);
        EXPECT_EQ(converted(boot_image(length)), boot_image(length));
    }
}

} // namespace
