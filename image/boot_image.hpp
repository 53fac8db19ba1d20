// SPDX-FileCopyrightText: 2026 the nandprep developers
// SPDX-License-Identifier: MIT
// The NAND boot image: a 16-byte header ("NAND information"), then the program.
// An image longer than one block gets a chain loader after its header that loads the rest.
#ifndef NANDPREP_IMAGE_BOOT_IMAGE_HPP
#define NANDPREP_IMAGE_BOOT_IMAGE_HPP

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

// The header the boot ROM reads first: 8 words, the magic in bytes 0 to 3.
constexpr std::size_t IMAGE_HEADER_SIZE = 16;
// The ROM boots only an image that opens with these four ASCII bytes.
constexpr std::array<std::uint8_t, 4> IMAGE_MAGIC = {'T', 'A', 'R', 'V'};
// Header bytes 10 and 11: the 512-byte blocks an image with chain loader fills.
constexpr std::size_t BLOCK_COUNT_OFFSET = 10;
// A NAND block is 512 bytes, counted in 16-bit words.
constexpr int BLOCK_WORDS = 256;
constexpr std::size_t BLOCK_SIZE = 2 * static_cast<std::size_t>(BLOCK_WORDS);
// The ROM reads one block by itself: an image that fits needs no chain loader.
constexpr std::size_t SINGLE_BLOCK_LIMIT = BLOCK_SIZE;
// The largest image the tool takes: 16 blocks.
constexpr std::size_t IMAGE_BUFFER_SIZE = 8192;
// What either program reads of an input: one byte more than it takes, whose arrival tells a
// longer file from one that fills the room, on pipes and devices too.
constexpr std::size_t INPUT_READ_SIZE = IMAGE_BUFFER_SIZE + 1;
// The chain loader's length in words; it sits between the header and the program.
constexpr std::size_t CHAIN_LOADER_WORDS = 56;

// Runs from the first block, which is all the ROM loads, and fetches the rest; written as it stands.
constexpr auto chain_loader = std::to_array<std::uint16_t>({
    0x8000, 0x0029, 0x0050, 0x3613, 0x0024, 0x3E10, 0x3808, 0x0000,
    0x0000, 0x3E10, 0x0024, 0x0009, 0x0017, 0x3E15, 0xC024, 0x0006,
    0x9ED7, 0x3705, 0xC024, 0x3E15, 0xC024, 0x3E10, 0x0024, 0x3E10,
    0x0024, 0x0000, 0x0024, 0x0007, 0x3297, 0x3E05, 0xDD8C, 0x3702,
    0x0024, 0x2000, 0x0000, 0x0000, 0x1848, 0x0009, 0x1010, 0x36A3,
    0x0024, 0x2820, 0x64C0, 0x36F0, 0x1808, 0x8003, 0x0000, 0x0050,
    0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF,
});
static_assert(chain_loader.size() == CHAIN_LOADER_WORDS);
// The loader's bytes as written, and where they go: right after the header.
constexpr std::size_t CHAIN_LOADER_SIZE = 2 * CHAIN_LOADER_WORDS;
constexpr std::size_t CHAIN_LOADER_OFFSET = IMAGE_HEADER_SIZE;
// Where the nth loader from the header on sits (0: at CHAIN_LOADER_OFFSET), loaders back to back.
constexpr std::size_t loader_offset(int n)
{
    return CHAIN_LOADER_OFFSET + static_cast<std::size_t>(n) * CHAIN_LOADER_SIZE;
}
// The longest image nandprep writes: its largest input with the loader inserted.
constexpr std::size_t CONVERTED_IMAGE_LIMIT = IMAGE_BUFFER_SIZE + CHAIN_LOADER_SIZE;

// Every 16-bit value the tool writes goes out high byte first, whatever the host's order.
constexpr void store_high_first(std::span<std::uint8_t, 2> field, std::uint16_t value)
{
    field[0] = static_cast<std::uint8_t>(value >> 8U);
    field[1] = static_cast<std::uint8_t>(value); // the low byte
}

bool check_image_header(std::span<const std::uint8_t> image);
int compute_block_count(std::size_t length);

constexpr bool gets_chain_loader(std::size_t length)
{
    return length > SINGLE_BLOCK_LIMIT;
}

// What nandprep does with an input before it converts it: the one rule both programs apply.
enum class input_verdict { accepted, no_header, too_long };
// input: what arrived, up to INPUT_READ_SIZE bytes.
input_verdict judge_input(std::span<const std::uint8_t> input);
// Why an input is refused, as nandprep says it after "input file 'NAME' "; empty when accepted.
const char* input_reason(input_verdict verdict);

// What nandprep writes for an accepted input, built in room.
std::span<const std::uint8_t> convert_image(std::span<const std::uint8_t> input,
    std::span<std::uint8_t, CONVERTED_IMAGE_LIMIT> room);

bool has_chain_loader_at(std::span<const std::uint8_t> image, std::size_t offset);
// How many of the loader's 112 bytes at offset differ from the table, or from the table with
// each word's bytes swapped (as a little-endian build would write it); the whole 112 when
// the loader would run past the image's end.
std::size_t chain_loader_differences(std::span<const std::uint8_t> image, std::size_t offset, bool swapped);
// The loader's first word and its erased tail, the rest changed.
bool has_chain_loader_ends_at(std::span<const std::uint8_t> image, std::size_t offset);
// The count nandprep sets for an output of this length: the blocks its whole words fill.
int converted_block_count(std::size_t converted_length);
int read_block_count(std::span<const std::uint8_t> image);

#endif
