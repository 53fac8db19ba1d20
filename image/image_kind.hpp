// SPDX-FileCopyrightText: 2026 the nandprep developers
// SPDX-License-Identifier: MIT
// What an image is to the boot ROM, judged from its bytes alone, from a comparison with the
// original it was converted from, or from a read-back of the flash. Prints nothing.
#ifndef NANDPREP_IMAGE_IMAGE_KIND_HPP
#define NANDPREP_IMAGE_IMAGE_KIND_HPP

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
    data_after_read_blocks, // a read-back with data past the blocks the loader reads
};

std::string_view kind_token(image_kind kind);

// A loader at byte 16 is near the table when at most this many of its 112 bytes differ, as
// written or with each word's bytes swapped; or when its first word and erased tail are kept.
constexpr std::size_t NEAR_MATCH_DIFFERENCES = 16;
// The shortest image nandprep writes with the loader: its shortest input above one block.
constexpr std::size_t SHORTEST_CONVERSION = SINGLE_BLOCK_LIMIT + 1 + CHAIN_LOADER_SIZE;
// What a NAND flash holds where nothing was written.
constexpr std::uint8_t ERASED_BYTE = 0xFF;

struct image_description {
    image_kind kind;
    std::size_t length;
    int block_count; // header bytes 10 and 11, high byte first; 0 without a header
    int expected_block_count; // what a converted image of this length carries
    int loaders; // whole loaders from byte 16 on, one after another (near ones after the first)
    std::size_t original_length; // of the input nandprep converts into exactly this; 0 if none
};

constexpr bool image_boots(const image_description& description)
{
    return description.kind == image_kind::single_block || description.kind == image_kind::converted;
}

// Reads no byte past the image, whatever its length.
image_description describe_image(std::span<const std::uint8_t> image);

// What nandprep does with an input before it converts it.
enum class input_verdict { accepted, no_header, too_long };
input_verdict judge_input(std::span<const std::uint8_t> input);

// An image beside what nandprep writes for its original.
struct comparison {
    bool matches;
    std::size_t first_difference; // the first offset that differs, or the shorter length
};
comparison compare_with_original(std::span<const std::uint8_t> image, std::span<const std::uint8_t> expected);

// A read-back of the flash: an image nandprep writes, then erased bytes to the end.
struct read_back {
    image_description image; // the image inside, or data_after_read_blocks
    int blocks_read; // by the boot ROM, and by the loader when there is one
};
// start: the dump's first bytes, up to CONVERTED_IMAGE_LIMIT + 1; data_end: the offset just
// past the dump's last byte that is not erased.
read_back describe_read_back(std::span<const std::uint8_t> start, std::size_t data_end);
// The offset past the last byte of chunk (which begins at offset) that is not erased, or
// so_far when every byte is.
std::size_t data_end_after(std::span<const std::uint8_t> chunk, std::size_t offset, std::size_t so_far);

#endif
