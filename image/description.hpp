// SPDX-FileCopyrightText: 2026 the nandprep developers
// SPDX-License-Identifier: MIT
// What an image is to the boot ROM, judged from its bytes alone, from a comparison with the
// original it was converted from, or from a read-back of the flash. Prints nothing.
#ifndef NANDPREP_IMAGE_DESCRIPTION_HPP
#define NANDPREP_IMAGE_DESCRIPTION_HPP

#include "image/boot_image.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

// Two kinds boot. The names are the tokens nandprep-info's JSON gives scripts.
enum class image_kind {
    no_header, // shorter than the header, or without the magic
    single_block, // at most one block: boots as it is
    needs_chain_loader, // longer than one block, without the loader
    too_long_to_convert, // the same, and longer than nandprep's largest input
    converted, // exactly what nandprep writes for some input: boots
    wrong_block_count, // the loader, with a block count that does not fit the length
    converted_more_than_once, // the loader after the header and again after that one
    damaged_chain_loader, // after the header a loader with some bytes changed, or byte-swapped
    shorter_than_any_conversion, // the loader, but shorter than nandprep's shortest output
    too_long, // longer than any image nandprep writes
    data_after_read_blocks, // a read-back with data past the blocks the ROM and the loader read
    ends_before_last_read_block, // a read-back that ends before the last block the loader reads
};

std::string_view kind_token(image_kind kind);

// A loader is near the table when at most this many of its 112 bytes differ, as written or
// with each word's bytes swapped. At byte 16 its first word and erased tail are enough.
constexpr std::size_t NEAR_MATCH_DIFFERENCES = 16;
// The shortest image nandprep writes with the loader: its shortest input above one block.
constexpr std::size_t SHORTEST_CONVERSION = SINGLE_BLOCK_LIMIT + 1 + CHAIN_LOADER_SIZE;
// What a NAND flash holds where nothing was written.
constexpr std::uint8_t ERASED_BYTE = 0xFF;

struct image_description {
    image_kind kind;
    std::size_t length; // in a read-back that holds no image to judge, up to its last byte that is not erased
    int block_count; // header bytes 10 and 11, high byte first; 0 without a header
    int expected_block_count; // what a converted image of this length carries; 1 for one block
    int loaders; // whole loaders from byte 16 on, one after another (near ones after the first)
    std::size_t original_length; // of the input nandprep converts into exactly this; 0 if none
};

constexpr bool image_boots(const image_description& description)
{
    return description.kind == image_kind::single_block || description.kind == image_kind::converted;
}

// A conversion whose whole words end a block carries its odd last byte one byte into the
// next block, which the loader does not read; any other odd byte lies in a block it reads.
constexpr bool odd_last_byte_unread(const image_description& image)
{
    return image.kind == image_kind::converted && image.length % 2 == 1
        && image.length - 1 >= static_cast<std::size_t>(image.block_count) * BLOCK_SIZE;
}

// Reads no byte past the image, whatever its length.
image_description describe_image(std::span<const std::uint8_t> image);

// An image beside what nandprep writes for its original.
struct comparison {
    bool matches;
    std::size_t first_difference; // the first offset that differs, or the shorter length
};
comparison compare_with_original(std::span<const std::uint8_t> image, std::span<const std::uint8_t> expected);

// What an image is and, when it was compared, how it stands beside its original's conversion.
struct judged_image {
    image_description image;
    comparison against = {};
};
// An image that matches is nandprep's one conversion of the original: a loader near the table
// at byte 128 is then the original's own program, unless a whole one stands there, which
// shows an original that was converted before.
judged_image describe_against(std::span<const std::uint8_t> image, std::span<const std::uint8_t> conversion);

// A read-back's length and where its data ends, fed the dump piece by piece from its start.
struct erased_scan {
    std::size_t length = 0;
    std::size_t data_end = 0; // just past the last byte that is not erased; 0 if none is
    void add(std::span<const std::uint8_t> piece);
};

// A read-back of the flash: an image nandprep writes, then erased bytes to the end.
struct read_back {
    judged_image inside; // the image inside, or the dump's data where it holds none to judge
    int blocks_read; // by the boot ROM and by a whole loader's count, at least the ROM's one; 0 without a header
    bool erased_after; // only erased bytes after the blocks read (and a conversion's odd last byte)
};
// start: the dump's first bytes, up to CONVERTED_IMAGE_LIMIT + 1. conversion, when given, is
// what nandprep writes for the image's original: the image inside is that conversion whenever
// the dump begins with it and only erased bytes follow, since its own trailing 0xFF bytes
// cannot be told from erased ones; whatever is inside is compared with it.
read_back describe_read_back(std::span<const std::uint8_t> start, const erased_scan& scan,
    std::span<const std::uint8_t> conversion = {});

#endif
