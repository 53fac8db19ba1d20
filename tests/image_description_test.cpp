// SPDX-FileCopyrightText: 2026 the nandprep developers
// SPDX-License-Identifier: MIT
// What nandprep-info says of an image, and its argument scan.
#include "image/boot_image.hpp"
#include "image/image_kind.hpp"
#include "inspect/info_command_line.hpp"

#include "tests/test_support.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// The blocks an image's whole 16-bit words fill: what a converted image must carry.
int blocks_filled(std::size_t length)
{
    return static_cast<int>((length / 2 + 255) / 256);
}

bytes converted_by_hand(std::size_t input_length)
{
    const auto count = static_cast<std::uint8_t>(blocks_filled(input_length + 112));
    return with_chain_loader(boot_image(input_length), count);
}

bytes with_bytes(bytes image, std::size_t at, const bytes& replacement)
{
    std::copy(replacement.begin(), replacement.end(), image.begin() + static_cast<long>(at));
    return image;
}

bytes count_bytes(int count)
{
    return {static_cast<std::uint8_t>(count >> 8), static_cast<std::uint8_t>(count & 0xFF)};
}

// Changes `count` bytes of the loader at 16, spread over it.
bytes loader_changed(bytes image, std::size_t count)
{
    for (std::size_t changed = 0; changed < count; ++changed)
        image[16 + changed * 5 % 112] ^= 0x5A; // 5 and 112 share no factor: each byte once
    return image;
}

// The loader at 16 with each word's two bytes swapped, as a little-endian build writes it.
bytes loader_swapped(bytes image)
{
    for (std::size_t at = 16; at < 128; at += 2)
        std::swap(image[at], image[at + 1]);
    return image;
}

TEST(ImageDescription, TellsEveryKindAtItsBoundaries)
{
    using kind = image_kind; // not using enum, which g++ 10 and clang 11 lack
    const bytes twice = with_chain_loader(converted_by_hand(1000), 3);
    const bytes thrice = with_chain_loader(twice, 3);
    bytes ends_only = converted_by_hand(1000);
    std::fill(ends_only.begin() + 18, ends_only.begin() + 112, 0x00);
    const struct {
        std::string name;
        bytes image;
        image_kind kind;
        int block_count; // as the header holds it; -1 where it does not matter
        int loaders;
        std::size_t original_length;
    } cases[] = {
        {"empty", {}, kind::no_header, -1, 0, 0},
        {"15 bytes with the magic", boot_image(15), kind::no_header, -1, 0, 0},
        {"16 bytes in lower case", with_bytes(boot_image(16), 0, text("tarv")), kind::no_header, -1, 0, 0},
        {"8305 bytes without the magic", with_bytes(boot_image(8305), 0, text("TARW")), kind::no_header, -1, 0, 0},
        {"16 bytes", boot_image(16), kind::single_block, -1, 0, 0},
        {"512 bytes", boot_image(512), kind::single_block, -1, 0, 0},
        {"512 bytes with the chain loader", converted_by_hand(400), kind::single_block, -1, 0, 0},
        {"512 bytes with a damaged chain loader", loader_changed(converted_by_hand(400), 3), kind::single_block, -1, 0, 0},
        {"513 bytes", boot_image(513), kind::needs_chain_loader, -1, 0, 0},
        {"1000 bytes", boot_image(1000), kind::needs_chain_loader, -1, 0, 0},
        {"8192 bytes", boot_image(8192), kind::needs_chain_loader, -1, 0, 0},
        {"8193 bytes", boot_image(8193), kind::too_long_to_convert, -1, 0, 0},
        {"8304 bytes", boot_image(8304), kind::too_long_to_convert, -1, 0, 0},
        {"8305 bytes", boot_image(8305), kind::too_long, -1, 0, 0},
        {"converted 8193 bytes", converted_by_hand(8193), kind::too_long, -1, 1, 0},
        {"the loader in 513 bytes", converted_by_hand(401), kind::shorter_than_any_conversion, 1, 1, 0},
        {"the loader in 624 bytes", converted_by_hand(512), kind::shorter_than_any_conversion, 2, 1, 0},
        {"converted 513 bytes: 625", converted_by_hand(513), kind::converted, 2, 1, 513},
        {"converted 1000 bytes: 1112", converted_by_hand(1000), kind::converted, 3, 1, 1000},
        {"converted 8192 bytes: 8304", converted_by_hand(8192), kind::converted, 17, 1, 8192},
        {"625 bytes, count one less", with_bytes(converted_by_hand(513), 10, count_bytes(1)), kind::wrong_block_count, 1, 1, 0},
        {"625 bytes, count one more", with_bytes(converted_by_hand(513), 10, count_bytes(3)), kind::wrong_block_count, 3, 1, 0},
        {"8304 bytes, count one less", with_bytes(converted_by_hand(8192), 10, count_bytes(16)), kind::wrong_block_count, 16, 1, 0},
        {"8304 bytes, count one more", with_bytes(converted_by_hand(8192), 10, count_bytes(18)), kind::wrong_block_count, 18, 1, 0},
        {"high byte of the count set", with_bytes(converted_by_hand(1000), 10, count_bytes(0x0103)), kind::wrong_block_count, 0x0103, 1, 0},
        {"loader's first word changed", with_bytes(converted_by_hand(1000), 16, {0x80, 0x01}), kind::damaged_chain_loader, -1, 0, 0},
        {"loader's 21st word changed", with_bytes(converted_by_hand(1000), 56, {0x3E, 0x11}), kind::damaged_chain_loader, -1, 0, 0},
        {"loader's last byte changed", with_bytes(converted_by_hand(1000), 127, {0xFE}), kind::damaged_chain_loader, -1, 0, 0},
        {"16 loader bytes changed", loader_changed(converted_by_hand(1000), 16), kind::damaged_chain_loader, -1, 0, 0},
        {"17 loader bytes changed", loader_changed(converted_by_hand(1000), 17), kind::needs_chain_loader, -1, 0, 0},
        {"the loader byte-swapped", loader_swapped(converted_by_hand(1000)), kind::damaged_chain_loader, -1, 0, 0},
        {"the loader's first word and erased tail", ends_only, kind::damaged_chain_loader, -1, 0, 0},
        {"loader at 128 only", with_bytes(boot_image(1112), 128, expected_chain_loader), kind::needs_chain_loader, -1, 0, 0},
        {"loader at 16 and at 128", twice, kind::converted_more_than_once, -1, 2, 0},
        {"twice, with a count that fits", with_bytes(twice, 10, count_bytes(blocks_filled(twice.size()))), kind::converted_more_than_once, -1, 2, 0},
        {"loader at 16, a damaged one at 128", with_bytes(twice, 130, {0x00, 0x01}), kind::converted_more_than_once, -1, 2, 0},
        {"loaders at 16, 128 and 240", thrice, kind::converted_more_than_once, -1, 3, 0},
        {"loader at 16 and at 129", with_bytes(converted_by_hand(1000), 129, expected_chain_loader), kind::converted, 3, 1, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const image_description description = describe_image(c.image);
        EXPECT_EQ(description.kind, c.kind);
        EXPECT_EQ(description.length, c.image.size());
        if (c.block_count >= 0) {
            EXPECT_EQ(description.block_count, c.block_count);
        }
        if (c.image.size() > 512) {
            EXPECT_EQ(description.expected_block_count, blocks_filled(c.image.size()));
        }
        EXPECT_EQ(description.loaders, c.loaders);
        EXPECT_EQ(description.original_length, c.original_length);
        EXPECT_EQ(image_boots(description), c.kind == kind::single_block || c.kind == kind::converted);
    }
}

// Only whole copies of the loader count, and none that would run past the image's end.
TEST(ImageDescription, FindsTheLoaderOnlyWholeAndInsideTheImage)
{
    const bytes loader = expected_chain_loader;
    const bytes cut(loader.begin(), loader.end() - 1);
    EXPECT_TRUE(has_chain_loader_at(loader, 0));
    EXPECT_FALSE(has_chain_loader_at(cut, 0));
    EXPECT_FALSE(has_chain_loader_at(loader, 1));
    EXPECT_FALSE(has_chain_loader_at(loader, 112));
    EXPECT_FALSE(has_chain_loader_at(loader, 113));
    EXPECT_FALSE(has_chain_loader_at(loader, static_cast<std::size_t>(-1)));
    EXPECT_TRUE(has_chain_loader_at(converted_by_hand(1000), 16));
}

TEST(ImageDescription, ConvertedBlockCountIsTheBlocksTheWholeWordsFill)
{
    for (std::size_t length = SINGLE_BLOCK_LIMIT + 1; length <= CONVERTED_IMAGE_LIMIT; ++length)
        ASSERT_EQ(converted_block_count(length), blocks_filled(length)) << "length " << length;
}

// What nandprep writes of each input.
bytes nandprep_output(const bytes& input)
{
    std::array<std::uint8_t, CONVERTED_IMAGE_LIMIT> room{};
    const auto output = convert_image(input, room);
    return {output.begin(), output.end()};
}

// Every length up to 1200, then every seventh, and each side of every block boundary of
// the output.
std::vector<std::size_t> round_trip_lengths()
{
    std::vector<std::size_t> lengths;
    for (std::size_t length = 16; length <= 1200; ++length)
        lengths.push_back(length);
    for (std::size_t length = 1201; length <= 8192; length += 7)
        lengths.push_back(length);
    for (std::size_t boundary = 1024; boundary <= 8304; boundary += 512) {
        for (std::size_t output = boundary - 2; output <= boundary + 2 && output - 112 <= 8192; ++output)
            lengths.push_back(output - 112);
    }
    lengths.push_back(8192);
    return lengths;
}

TEST(ImageDescription, NandprepsOutputBootsAndItsInputOnlyWithinOneBlock)
{
    for (const std::size_t length : round_trip_lengths()) {
        SCOPED_TRACE(length);
        const bytes input = boot_image(length);
        const image_description before = describe_image(input);
        const image_description after = describe_image(nandprep_output(input));
        ASSERT_EQ(image_boots(before), length <= SINGLE_BLOCK_LIMIT);
        ASSERT_TRUE(image_boots(after));
        ASSERT_EQ(after.kind, length <= SINGLE_BLOCK_LIMIT ? image_kind::single_block : image_kind::converted);
    }
}

TEST(InfoArgumentScan, TakesQuietThenTheImages)
{
    const struct {
        std::vector<const char*> arguments;
        std::vector<std::string> images;
        bool quiet;
        bool refused;
    } cases[] = {
        {{}, {}, false, true},
        {{"a"}, {"a"}, false, false},
        {{"a", "b", "c"}, {"a", "b", "c"}, false, false},
        {{"-q", "a"}, {"a"}, true, false},
        {{"-q"}, {}, true, true},
        {{"-q", "-q", "a"}, {"a"}, true, false},
        {{"a", "-q"}, {"a", "-q"}, false, false},
        {{"--", "-q"}, {"-q"}, false, false},
        {{"-q", "--", "--"}, {"--"}, true, false},
        {{"--"}, {}, false, true},
        {{"-"}, {"-"}, false, false},
        {{"-q", "-", "a"}, {"-", "a"}, true, false},
        {{"-x", "a"}, {"a"}, false, true},
        {{"-qq", "a"}, {"a"}, false, true},
        {{"-Q", "a"}, {"a"}, false, true},
        {{"--quiet", "a"}, {"a"}, false, true},
        {{""}, {""}, false, false},
    };
    for (const auto& c : cases) {
        std::vector<const char*> argv = {"nandprep-info"};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        std::string trace;
        for (const char* argument : c.arguments)
            trace += std::string("'") + argument + "' ";
        SCOPED_TRACE(trace);
        const info_command_line line = scan_info_command_line(static_cast<int>(argv.size()), argv.data());
        EXPECT_EQ(std::vector<std::string>(line.images.begin(), line.images.end()), c.images);
        EXPECT_EQ(line.quiet, c.quiet);
        EXPECT_EQ(line.error, c.refused);
    }
}

} // namespace
