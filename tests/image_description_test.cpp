// SPDX-FileCopyrightText: 2026 the nandprep developers
// SPDX-License-Identifier: MIT
// What nandprep-info says of an image, alone, beside its original and read back.
#include "image/boot_image.hpp"
#include "image/description.hpp"

#include "tests/test_support.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace {

// The blocks an image's whole 16-bit words fill: what a converted image must carry.
int blocks_filled(std::size_t length)
{
    // Integer division drops an odd last byte, then adding 255 rounds the words up to blocks of
    // 256. So 1112 bytes are 556 words and give 811 / 256 = 3, while 1025 bytes are 512 words and
    // give 2; it takes 1026 bytes, a 513th word, to need a third block.
    return static_cast<int>((length / 2 + 255) / 256);
}

// Builds the expected conversion without calling convert_image, so the tests do not measure the
// converter by itself. The input may have a length nandprep would not convert, such as 401 or 8193
// bytes, which is how the images just outside the limits are made.
bytes converted_by_hand(const bytes& input)
{
    // The count covers the output, not the input, hence the 112 bytes of the loader added first: a
    // 1000-byte input fills 2 blocks, its 1112-byte conversion 3. The cast to one byte holds for
    // the lengths used here, whose largest count is 17.
    return with_chain_loader(input, static_cast<std::uint8_t>(blocks_filled(input.size() + 112)));
}

bytes converted_by_hand(std::size_t input_length)
{
    return converted_by_hand(boot_image(input_length));
}

// Overwrites in place and never changes the length. The image comes by value, so one base such as
// `twice` can serve many cases. std::copy checks no bounds: `at` plus the replacement's size must
// not pass the image's end.
bytes with_bytes(bytes image, std::size_t at, const bytes& replacement)
{
    std::copy(replacement.begin(), replacement.end(), image.begin() + static_cast<long>(at));
    return image;
}

// The header holds its block count big-endian in bytes 10 and 11, so the high byte goes first:
// 0x0103 becomes 01 03, and 5000, which is 0x1388, becomes 13 88.
bytes count_bytes(int count)
{
    return {static_cast<std::uint8_t>(count >> 8), static_cast<std::uint8_t>(count & 0xFF)};
}

// Changes `count` bytes of the loader at `offset`, spread over it.
bytes loader_changed(bytes image, std::size_t count, std::size_t offset = 16)
{
    // The offsets run 0, 5, 10 and so on, wrapping after 110 to 3. XOR with a nonzero value
    // changes a byte whatever it held, so exactly `count` bytes differ, as long as `count` is at
    // most 112; beyond that a second XOR would restore the first bytes. Offset 0 comes first, so
    // the loader's first word is always hit and a change of 17 bytes cannot pass for a damaged
    // loader by its intact ends.
    for (std::size_t changed = 0; changed < count; ++changed)
        image[offset + changed * 5 % 112] ^= 0x5A; // 5 and 112 share no factor: each byte once
    return image;
}

// Changes the loader's first `count` bytes at `offset`: both bytes of a word where it can,
// so that fewer words differ than bytes.
bytes loader_bytes_changed_in_pairs(bytes image, std::size_t count, std::size_t offset = 16)
{
    // The changed bytes lie side by side from the loader's start: 16 of them make 8 words differ,
    // 17 make 9. A comparison that counted words would take both for a near match, so these cases
    // tell the two ways of counting apart.
    for (std::size_t changed = 0; changed < count; ++changed)
        image[offset + changed] ^= 0x5A;
    return image;
}

// The loader at `offset` with each word's two bytes swapped, as a little-endian build writes it.
bytes loader_swapped(bytes image, std::size_t offset = 16)
{
    // Pairs are taken from `offset`, 56 of them, and all 112 bytes must lie inside the image.
    // Swapping twice gives the loader back, so a change made after the swap is a difference from
    // the swapped loader, not from the plain one.
    for (std::size_t at = offset; at < offset + 112; at += 2)
        std::swap(image[at], image[at + 1]);
    return image;
}

// Only the loader's first word and its erased tail left at `offset`.
bytes loader_ends_only(bytes image, std::size_t offset = 16)
{
    // Zeroes the loader's bytes 2 to 95 and leaves bytes 0, 1 and 96 to 111. At the default
    // offset, what stays is the image's bytes 16, 17 and 112 to 127, which the cases below then
    // change one at a time.
    std::fill(image.begin() + static_cast<long>(offset) + 2, image.begin() + static_cast<long>(offset) + 96, 0x00);
    return image;
}

// 300 bytes, the last 20 of them 0xFF.
bytes ending_erased_copy()
{
    // Within one block the image is copied, so its end is not fixed by a block count. Followed by
    // more erased bytes, its own last 20 cannot be told from them unless the original is at hand.
    bytes image = boot_image(300);
    std::fill(image.end() - 20, image.end(), 0xFF);
    return image;
}

// A program that begins like the loader: its first word, and 0xFF in bytes 112 to 127.
bytes begins_like_the_loader(std::size_t length)
{
    // The length must be at least 128, since the fill runs up to byte 127. Conversion moves these
    // bytes 112 further, to 128, 129 and 224 to 239, just where a second loader would have its
    // first word and its tail.
    bytes program = boot_image(length);
    program[16] = 0x80;
    program[17] = 0x00;
    std::fill(program.begin() + 112, program.begin() + 128, 0xFF);
    return program;
}

// A program whose bytes 16 to 127 are the loader with `changed` bytes changed.
bytes begins_near_the_loader(std::size_t changed)
{
    // The program is 1000 bytes long, so its conversion has 1112, with the true loader at 16 and
    // this near copy at 128. At most 16 changes keep the copy near enough to look like a second
    // loader; 17 do not.
    return loader_changed(with_bytes(boot_image(1000), 16, expected_chain_loader), changed);
}

// Each limit is tried from both sides: 15 and 16 bytes for the header, 512 and 513 for one block,
// 8192 and 8193 for conversion, 8304 and 8305 for the longest image, 624 and 625 for the shortest
// conversion, and 16 and 17 changed bytes for a loader still recognised as damaged.
TEST(ImageDescription, TellsEveryKindAtItsBoundaries)
{
    using kind = image_kind; // not using enum, which g++ 10 and clang 11 lack
    // Each conversion adds 112 bytes, giving 1224 and then 1336. Both still fill 3 blocks, with
    // 612 and 668 words, so the count of 3 is right for them and the repeated loader is the one
    // thing that condemns them.
    const bytes twice = with_chain_loader(converted_by_hand(1000), 3);
    const bytes thrice = with_chain_loader(twice, 3);
    // With one byte of its ends changed this image is no longer taken for a damaged loader, though
    // the zeroed middle is the same. The ends therefore have to match exactly, unlike the 16 bytes
    // of leeway in the whole comparison.
    const bytes ends_only = loader_ends_only(converted_by_hand(1000));
    // A damaged loader at 16 counts as no loader, hence `loaders` 0, but a damaged or swapped one
    // at 128, behind a whole one, does count as a second. `original_length` is nonzero just for a
    // sound conversion: with 17 bytes of the second loader changed, the 1224-byte image is one
    // conversion of a 1112-byte program.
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
        // A near match counts bytes, not words: 16 bytes in 8 words is near, 17 in 9 is not.
        {"16 loader bytes changed in 8 words", loader_bytes_changed_in_pairs(converted_by_hand(1000), 16), kind::damaged_chain_loader, -1, 0, 0},
        {"17 loader bytes changed in 9 words", loader_bytes_changed_in_pairs(converted_by_hand(1000), 17), kind::needs_chain_loader, -1, 0, 0},
        {"the loader byte-swapped", loader_swapped(converted_by_hand(1000)), kind::damaged_chain_loader, -1, 0, 0},
        {"the loader's first word and erased tail", ends_only, kind::damaged_chain_loader, -1, 0, 0},
        {"the loader's ends, its first word's low byte changed", with_bytes(ends_only, 17, {0x01}), kind::needs_chain_loader, -1, 0, 0},
        {"the loader's ends, its tail's first byte changed", with_bytes(ends_only, 112, {0xFE}), kind::needs_chain_loader, -1, 0, 0},
        {"the loader byte-swapped, 16 bytes changed", loader_changed(loader_swapped(converted_by_hand(1000)), 16), kind::damaged_chain_loader, -1, 0, 0},
        {"the loader byte-swapped, 17 bytes changed", loader_changed(loader_swapped(converted_by_hand(1000)), 17), kind::needs_chain_loader, -1, 0, 0},
        {"loader at 128 only", with_bytes(boot_image(1112), 128, expected_chain_loader), kind::needs_chain_loader, -1, 0, 0},
        {"loader at 16 and at 128", twice, kind::converted_more_than_once, -1, 2, 0},
        {"twice, with a count that fits", with_bytes(twice, 10, count_bytes(blocks_filled(twice.size()))), kind::converted_more_than_once, -1, 2, 0},
        {"loader at 16, a damaged one at 128", with_bytes(twice, 130, {0x00, 0x01}), kind::converted_more_than_once, -1, 2, 0},
        {"loaders at 16, 128 and 240", thrice, kind::converted_more_than_once, -1, 3, 0},
        {"twice, count edited one more", with_bytes(twice, 10, count_bytes(4)), kind::converted_more_than_once, 4, 2, 0},
        {"twice, count edited to 1", with_bytes(twice, 10, count_bytes(1)), kind::converted_more_than_once, 1, 2, 0},
        {"a second loader with 16 bytes changed", loader_changed(twice, 16, 128), kind::converted_more_than_once, 3, 2, 0},
        {"a second loader with 17 bytes changed", loader_changed(twice, 17, 128), kind::converted, 3, 1, 1112},
        {"a second loader byte-swapped", loader_swapped(twice, 128), kind::converted_more_than_once, 3, 2, 0},
        {"a second loader's ends only", loader_ends_only(twice, 128), kind::converted, 3, 1, 1112},
        {"a program that begins like the loader, converted", converted_by_hand(begins_like_the_loader(1000)), kind::converted, 3, 1, 1000},
        {"that program unconverted", begins_like_the_loader(1000), kind::damaged_chain_loader, -1, 0, 0},
        {"conversion of 8100 bytes, loader damaged", loader_changed(converted_by_hand(8100), 3), kind::damaged_chain_loader, -1, 0, 0},
        {"conversion of 8192 bytes, loader damaged", loader_changed(converted_by_hand(8192), 3), kind::damaged_chain_loader, -1, 0, 0},
        {"loader at 16 and at 129", with_bytes(converted_by_hand(1000), 129, expected_chain_loader), kind::converted, 3, 1, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const image_description description = describe_image(c.image);
        EXPECT_EQ(description.kind, c.kind);
        EXPECT_EQ(description.length, c.image.size());
        // Without a whole loader at 16, bytes 10 and 11 are simply part of the program, so most
        // such cases leave the value unchecked.
        if (c.block_count >= 0) {
            EXPECT_EQ(description.block_count, c.block_count);
        }
        // An image of up to 512 bytes needs one block by definition. Among these cases the
        // distinction matters for the empty image, for which blocks_filled gives 255 / 256 = 0.
        EXPECT_EQ(description.expected_block_count, c.image.size() > 512 ? blocks_filled(c.image.size()) : 1);
        EXPECT_EQ(description.loaders, c.loaders);
        EXPECT_EQ(description.original_length, c.original_length);
        // Checked for every case, so a kind other than these two that began to count as booting
        // would fail here.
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
    // From offset 1 just 111 bytes remain, one too few. Offsets 112 and 113 are at and past the
    // end, where a subtraction of offset from size gives 0 and then wraps to a huge value.
    EXPECT_FALSE(has_chain_loader_at(loader, 1));
    EXPECT_FALSE(has_chain_loader_at(loader, 112));
    EXPECT_FALSE(has_chain_loader_at(loader, 113));
    // The largest offset guards the other form of the bounds check: offset plus 112 wraps around
    // to 111, which is less than the size of 112 and would let the read go ahead far outside the
    // image.
    EXPECT_FALSE(has_chain_loader_at(loader, static_cast<std::size_t>(-1)));
    EXPECT_TRUE(has_chain_loader_at(converted_by_hand(1000), 16));
}

// A loader's every byte counted, and its ends looked at, only where all 112 bytes lie inside
// the image: beyond the image's end the memory holds another loader, never read.
TEST(ImageDescription, ComparesTheLoaderOnlyInsideTheImage)
{
    const bytes loader = expected_chain_loader;
    const bytes cut(loader.begin(), loader.end() - 1);
    // The loader begins at byte 16 of this buffer, but the view below ends after byte 14. A
    // function that ignored the view's size would find a perfect loader at 16 and report 0
    // differences or true, so a bounds error shows as a wrong answer even without a memory
    // checker.
    bytes beyond(16, 0x00);
    beyond.insert(beyond.end(), loader.begin(), loader.end());
    const std::span<const std::uint8_t> short_of_it(beyond.data(), 15);
    EXPECT_EQ(chain_loader_differences(loader, 0, false), 0U);
    // The last argument chooses what to compare with: true takes the byte-swapped loader, so a
    // swapped copy has no differences.
    EXPECT_EQ(chain_loader_differences(loader_swapped(loader, 0), 0, true), 0U);
    // Where the loader does not fit, the result is 112, as if every byte differed. A caller that
    // looks for at most 16 differences then needs no bounds check of its own.
    EXPECT_EQ(chain_loader_differences(cut, 0, false), 112U);
    EXPECT_EQ(chain_loader_differences(short_of_it, 16, false), 112U);
    EXPECT_TRUE(has_chain_loader_ends_at(loader, 0));
    EXPECT_FALSE(has_chain_loader_ends_at(cut, 0));
    EXPECT_FALSE(has_chain_loader_ends_at(short_of_it, 16));
    EXPECT_FALSE(has_chain_loader_at(short_of_it, 16));
}

// Compares the library's count with the separate formula above at every length a conversion can be
// judged by, odd ones included. ASSERT stops at the first mismatch, since one wrong rounding would
// otherwise fail at a great many lengths.
TEST(ImageDescription, ConvertedBlockCountIsTheBlocksTheWholeWordsFill)
{
    for (std::size_t length = SINGLE_BLOCK_LIMIT + 1; length <= CONVERTED_IMAGE_LIMIT; ++length)
        ASSERT_EQ(converted_block_count(length), blocks_filled(length)) << "length " << length;
}

// What nandprep writes of each input.
bytes nandprep_output(const bytes& input)
{
    // The array has room for the longest conversion, an input of 8192 bytes plus the loader's 112.
    // The output is copied into a vector of its own before returning, because `room` lasts no
    // longer than this call.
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
    // The boundaries are the output's, so 112 is taken off to get the input. Around 1024 the
    // outputs run from 1022 to 1026: 1025 has an odd byte that adds no block, and 1026 is the
    // first that needs a third. The inputs are then 910 to 914.
    for (std::size_t boundary = 1024; boundary <= 8304; boundary += 512) {
        for (std::size_t output = boundary - 2; output <= boundary + 2 && output - 112 <= 8192; ++output)
            lengths.push_back(output - 112);
    }
    // Added by itself because the steps of seven miss it: they end at 8187, and the next would be
    // 8194. The list is neither sorted nor free of duplicates, which the round trip does not mind.
    lengths.push_back(8192);
    return lengths;
}

// Ties the converter to the judge: whatever convert_image writes must be an image describe_image
// calls bootable. Inputs of one block stay single_block, longer ones become converted, and an
// unconverted input boots just when it fits one block.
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
        // The loader's two end pieces in the program do not make its one conversion a second.
        if (length >= 128) {
            ASSERT_TRUE(image_boots(describe_image(nandprep_output(begins_like_the_loader(length)))));
        }
    }
}

// Beside its original's conversion an image that matches is that one conversion, though its
// program begin near the loader; a whole loader in the original still makes two.
TEST(ImageDescription, AgainstItsOriginalAMatchIsOneConversion)
{
    using kind = image_kind;
    // Near and swapped copies sit in the program, so after conversion they lie at byte 128 behind
    // the true loader at 16. By the bytes alone each looks like a second conversion.
    const bytes near = converted_by_hand(begins_near_the_loader(16));
    const bytes swapped = converted_by_hand(loader_swapped(with_bytes(boot_image(1000), 16, expected_chain_loader)));
    const bytes twice = converted_by_hand(converted_by_hand(1000));
    // Three conversions deep: the inner loader of `twice` is damaged first and the result
    // converted again. That leaves whole loaders at 16 and 128 and a near one at 240, in 1336
    // bytes.
    const bytes near_after_whole = converted_by_hand(loader_changed(twice, 16, 128));
    // `matches` and `kind` are separate answers. An image made from an already converted original
    // equals its conversion byte for byte and is still converted_more_than_once. The pardon for a
    // near loader needs a full match: one byte cut off the end, or another original, and the near
    // copy counts again.
    const struct {
        std::string name;
        bytes image;
        bytes conversion;
        image_kind kind;
        int loaders;
        bool matches;
        image_kind alone; // the bytes alone
    } cases[] = {
        {"program near the loader", near, near, kind::converted, 1, true, kind::converted_more_than_once},
        {"program with the loader byte-swapped", swapped, swapped, kind::converted, 1, true, kind::converted_more_than_once},
        {"program with 17 loader bytes changed", converted_by_hand(begins_near_the_loader(17)), converted_by_hand(begins_near_the_loader(17)),
            kind::converted, 1, true, kind::converted},
        {"program near the loader, beside another original", near, converted_by_hand(1000), kind::converted_more_than_once, 2, false,
            kind::converted_more_than_once},
        {"program near the loader, cut short", bytes(near.begin(), near.end() - 1), near, kind::converted_more_than_once, 2, false,
            kind::converted_more_than_once},
        {"program with the whole loader", twice, twice, kind::converted_more_than_once, 2, true, kind::converted_more_than_once},
        {"program with the whole loader and a near one", near_after_whole, near_after_whole, kind::converted_more_than_once, 3, true,
            kind::converted_more_than_once},
        {"one conversion", converted_by_hand(1000), converted_by_hand(1000), kind::converted, 1, true, kind::converted},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const judged_image judged = describe_against(c.image, c.conversion);
        EXPECT_EQ(judged.image.kind, c.kind);
        EXPECT_EQ(judged.image.loaders, c.loaders);
        EXPECT_EQ(judged.against.matches, c.matches);
        // The same bytes judged without the original, to show that a changed verdict above comes
        // from the comparison and not from the image.
        EXPECT_EQ(describe_image(c.image).kind, c.alone);
    }
}

// A read-back: the dump's first bytes, scanned whole, and maybe the original's conversion.
TEST(ReadBack, FindsTheImageInsideAndWhatFollowsIt)
{
    const auto erased = [](std::size_t count) { return bytes(count, 0xFF); };
    const auto joined = [](bytes first, const bytes& second) {
        first.insert(first.end(), second.begin(), second.end());
        return first;
    };
    const bytes converted = converted_by_hand(1000); // 1112 bytes, 3 blocks
    // The conversion's data ends about 100 bytes before its 1112. Alone, the read-back is given
    // the shortest length its count of 3 allows: two blocks are 512 words, so a 513th word is
    // needed, which makes 1026 bytes. Beside the conversion the true 1112 is found.
    bytes ending_erased = boot_image(1000);
    std::fill(ending_erased.end() - 100, ending_erased.end(), 0xFF);
    const bytes converted_ending_erased = converted_by_hand(ending_erased);
    const bytes one_block = boot_image(300);
    const bytes loader_in_300 = with_bytes(one_block, 16, expected_chain_loader);
    // The last byte is set to 0x00 so that the data surely reaches the end of the block. Had it
    // been 0xFF, it would be taken for erased flash and the length would come out below 512.
    const bytes loader_in_512 = with_bytes(with_bytes(boot_image(512), 16, expected_chain_loader), 511, {0x00});
    const bytes longest = converted_by_hand(8192);
    const bytes near = converted_by_hand(begins_near_the_loader(16));
    // The edges follow from the blocks read. Three blocks end at 1536, and a byte at 1536 could
    // still be a conversion's odd last one, so the data that fails lies at 1537, giving length
    // 1538. A single block has no such allowance: a byte at 512, length 513, is already data after
    // it. `erased_after` is also false where the dump ends too early or the loader is damaged.
    const struct {
        std::string name;
        bytes dump;
        bytes expected; // the original's conversion, or none
        image_kind kind;
        std::size_t length; // of the image inside, or of the dump's data
        int blocks_read;
        bool erased_after;
        bool matches = false; // beside the original's conversion
    } cases[] = {
        {"converted, erased to the block", joined(converted, erased(424)), {}, image_kind::converted, 1112, 3, true},
        {"converted, erased to 64 blocks", joined(converted, erased(32768 - 1112)), {}, image_kind::converted, 1112, 3, true},
        {"converted, data after its blocks", joined(joined(converted, erased(425)), {0x00}), {}, image_kind::data_after_read_blocks, 1538, 3, false},
        {"one block, erased after it", joined(one_block, erased(8192)), {}, image_kind::single_block, 300, 1, true},
        {"one block, data in it", joined(joined(one_block, erased(100)), {0x00}), {}, image_kind::single_block, 401, 1, true},
        {"one block, data after it", joined(joined(one_block, erased(212)), {0x00}), {}, image_kind::data_after_read_blocks, 513, 1, false},
        {"no header", joined(text("tarv"), erased(100)), {}, image_kind::no_header, 4, 0, false},
        {"ending erased, alone: the shortest its count fits", joined(converted_ending_erased, erased(8192)), {}, image_kind::converted, 1026, 3, true},
        {"ending erased, beside its conversion", joined(converted_ending_erased, erased(8192)), converted_ending_erased, image_kind::converted, 1112, 3, true, true},
        {"ending erased, exactly its conversion", converted_ending_erased, converted_ending_erased, image_kind::converted, 1112, 3, true, true},
        {"ending erased, cut in its erased tail", bytes(converted_ending_erased.begin(), converted_ending_erased.end() - 1),
            converted_ending_erased, image_kind::converted, 1026, 3, true},
        {"ending erased, data after its conversion", joined(joined(converted_ending_erased, erased(10)), {0x00}),
            converted_ending_erased, image_kind::converted, 1123, 3, true},
        {"beside another conversion", joined(converted, erased(424)), converted_ending_erased, image_kind::converted, 1112, 3, true},
        {"one block ending erased, beside its copy", joined(ending_erased_copy(), erased(8192)), ending_erased_copy(), image_kind::single_block, 300, 1, true, true},
        // A damaged or byte-swapped loader reads what nobody knows: the line is its own.
        {"its loader damaged", joined(loader_changed(converted, 3), erased(7080)), {}, image_kind::damaged_chain_loader, 1112, 1, false},
        {"its loader byte-swapped", joined(loader_swapped(converted), erased(7080)), {}, image_kind::damaged_chain_loader, 1112, 1, false},
        {"a damaged loader within one block", joined(loader_changed(converted_by_hand(400), 3), erased(7680)), {},
            image_kind::single_block, 512, 1, true},
        // The ROM reads one block whatever the count says; a dump shorter than the last block
        // the loader reads does not show what it reads there.
        {"the loader with count 0 in one block", joined(with_bytes(loader_in_300, 10, count_bytes(0)), erased(7892)), {},
            image_kind::single_block, 300, 1, true},
        {"the loader with count 0, its block full", joined(with_bytes(loader_in_512, 10, count_bytes(0)), erased(7680)), {},
            image_kind::single_block, 512, 1, true},
        {"the loader with count 1, data after it", joined(with_bytes(converted, 10, count_bytes(1)), erased(7080)), {},
            image_kind::wrong_block_count, 1112, 1, false},
        {"the loader with count 5000 in 16 blocks", joined(with_bytes(loader_in_300, 10, count_bytes(5000)), erased(7892)), {},
            image_kind::ends_before_last_read_block, 300, 5000, false},
        {"the loader with count 20, into its 20th block", joined(with_bytes(loader_in_300, 10, count_bytes(20)), erased(19 * 512 + 1 - 300)), {},
            image_kind::single_block, 300, 20, true},
        {"converted, cut to one block", bytes(converted.begin(), converted.begin() + 512), {}, image_kind::ends_before_last_read_block, 512, 3, false},
        {"converted, cut before its last block", bytes(converted.begin(), converted.begin() + 1024), {},
            image_kind::ends_before_last_read_block, 1024, 3, false},
        {"converted, cut a byte into its last block", bytes(converted.begin(), converted.begin() + 1025), {},
            image_kind::wrong_block_count, 1025, 3, true},
        {"converted, cut to one block, beside its conversion", bytes(converted.begin(), converted.begin() + 512), converted,
            image_kind::ends_before_last_read_block, 512, 3, false},
        // Data inside the 17 blocks, past the longest image: no data after them.
        {"longest conversion, data in its last block", joined(joined(longest, erased(8400 - 8304)), joined({0x00}, erased(599))), {},
            image_kind::too_long, 8401, 17, true},
        {"longest conversion, data in its last block, beside it", joined(joined(longest, erased(8400 - 8304)), joined({0x00}, erased(599))),
            longest, image_kind::too_long, 8401, 17, true},
        {"longest conversion, data after its blocks", joined(joined(longest, erased(8704 - 8304 + 1)), {0x00}), longest,
            image_kind::data_after_read_blocks, 8706, 17, false},
        // The original's own program that begins near the loader is no second loader.
        {"program near the loader, beside its conversion", joined(near, erased(7080)), near, image_kind::converted, 1112, 3, true, true},
        {"program near the loader, alone", joined(near, erased(7080)), {}, image_kind::converted_more_than_once, 1112, 3, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        erased_scan scan;
        // The dump goes to the scan in two unequal pieces, so its running state has to carry over
        // from one to the next. For 1536 bytes the cut falls at 512, and the erased tail's start
        // must still be counted from the beginning of the dump.
        scan.add(bytes(c.dump.begin(), c.dump.begin() + static_cast<long>(c.dump.size() / 3)));
        scan.add(bytes(c.dump.begin() + static_cast<long>(c.dump.size() / 3), c.dump.end()));
        EXPECT_EQ(scan.length, c.dump.size());
        // The description gets at most one byte more than the longest conversion, enough to see
        // that an image is too long. Anything later must come from the scan, which therefore has
        // to be fed completely first: in the case with length 8706, the data byte lies beyond the
        // bytes kept here.
        const std::size_t kept = std::min(c.dump.size(), CONVERTED_IMAGE_LIMIT + 1);
        const read_back back = describe_read_back(std::span(c.dump).first(kept), scan, c.expected);
        EXPECT_EQ(back.inside.image.kind, c.kind);
        EXPECT_EQ(back.inside.image.length, c.length);
        EXPECT_EQ(back.blocks_read, c.blocks_read);
        EXPECT_EQ(back.erased_after, c.erased_after);
        EXPECT_EQ(back.inside.against.matches, c.matches);
        // Follows the length found, not the true original's: the image taken as 1026 bytes reports
        // 914 before conversion, though its program had 1000.
        EXPECT_EQ(back.inside.image.original_length, c.kind == image_kind::converted ? c.length - 112 : 0);
    }
}

} // namespace
