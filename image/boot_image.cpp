// SPDX-FileCopyrightText: 2026 the nandprep developers
// SPDX-License-Identifier: MIT
#include "image/boot_image.hpp"

#include <algorithm>

namespace {

// The loader as it is written out, each word high byte first.
constexpr auto chain_loader_bytes = [] {
    std::array<std::uint8_t, CHAIN_LOADER_SIZE> bytes{};
    for (std::size_t word = 0; word < CHAIN_LOADER_WORDS; ++word)
        store_high_first(std::span(bytes).subspan(2 * word).first<2>(), chain_loader[word]);
    return bytes;
}();

// Input words that share the output's first block with the chain loader.
constexpr int FIRST_BLOCK_IMAGE_WORDS = BLOCK_WORDS - static_cast<int>(CHAIN_LOADER_WORDS);

} // namespace

int read_block_count(std::span<const std::uint8_t> image)
{
    return image[BLOCK_COUNT_OFFSET] << 8U | image[BLOCK_COUNT_OFFSET + 1];
}

bool check_image_header(std::span<const std::uint8_t> image)
{
    if (image.size() < IMAGE_HEADER_SIZE)
        return false;
    return std::equal(IMAGE_MAGIC.begin(), IMAGE_MAGIC.end(), image.begin());
}

input_verdict judge_input(std::span<const std::uint8_t> input)
{
    if (input.size() > IMAGE_BUFFER_SIZE)
        return input_verdict::too_long;
    if (!check_image_header(input))
        return input_verdict::no_header;
    return input_verdict::accepted;
}

const char* input_reason(input_verdict verdict)
{
    static_assert(IMAGE_BUFFER_SIZE == 8192, "the reason below names the limit");
    switch (verdict) {
    case input_verdict::too_long: return "is larger than 8192 bytes";
    case input_verdict::no_header: return "does not have NAND information";
    case input_verdict::accepted: break;
    }
    return "";
}

// Counts whole words only: a trailing odd byte is carried but does not count.
int compute_block_count(std::size_t length)
{
    const int words = static_cast<int>(length / 2);
    const int remaining_words = words - FIRST_BLOCK_IMAGE_WORDS;
    return (remaining_words + BLOCK_WORDS - 1) / BLOCK_WORDS + 1;
}

// An image that fits one block is copied; a longer one gets the loader after its header and
// the block count for its length.
std::span<const std::uint8_t> convert_image(std::span<const std::uint8_t> input,
    std::span<std::uint8_t, CONVERTED_IMAGE_LIMIT> room)
{
    if (!gets_chain_loader(input.size()))
        return {room.begin(), std::copy(input.begin(), input.end(), room.begin())};
    auto end = std::copy(input.begin(), input.begin() + IMAGE_HEADER_SIZE, room.begin());
    end = std::copy(chain_loader_bytes.begin(), chain_loader_bytes.end(), end);
    end = std::copy(input.begin() + IMAGE_HEADER_SIZE, input.end(), end);
    const auto block_count = static_cast<std::uint16_t>(compute_block_count(input.size()));
    store_high_first(room.subspan<BLOCK_COUNT_OFFSET, 2>(), block_count);
    return {room.begin(), end};
}

bool has_chain_loader_at(std::span<const std::uint8_t> image, std::size_t offset)
{
    if (offset > image.size() || image.size() - offset < CHAIN_LOADER_SIZE)
        return false;
    const auto at = image.subspan(offset, CHAIN_LOADER_SIZE);
    return std::equal(chain_loader_bytes.begin(), chain_loader_bytes.end(), at.begin());
}

std::size_t chain_loader_differences(std::span<const std::uint8_t> image, std::size_t offset, bool swapped)
{
    if (offset > image.size() || image.size() - offset < CHAIN_LOADER_SIZE)
        return CHAIN_LOADER_SIZE;
    std::size_t differences = 0;
    for (std::size_t at = 0; at < CHAIN_LOADER_SIZE; ++at) {
        const std::size_t from = swapped ? at ^ 1U : at; // the other byte of the same word
        if (image[offset + at] != chain_loader_bytes[from])
            ++differences;
    }
    return differences;
}

bool has_chain_loader_ends_at(std::span<const std::uint8_t> image, std::size_t offset)
{
    constexpr std::size_t FIRST_WORD = 2;
    constexpr std::size_t ERASED_TAIL = 16; // its last eight words, 0xFFFF
    if (offset > image.size() || image.size() - offset < CHAIN_LOADER_SIZE)
        return false;
    const auto at = image.subspan(offset, CHAIN_LOADER_SIZE);
    return std::equal(chain_loader_bytes.begin(), chain_loader_bytes.begin() + FIRST_WORD, at.begin())
        && std::equal(chain_loader_bytes.end() - ERASED_TAIL, chain_loader_bytes.end(), at.end() - ERASED_TAIL);
}

// The count nandprep set for the input that became this image; for any length above one
// block it is the number of blocks the image's whole words fill.
int converted_block_count(std::size_t converted_length)
{
    return compute_block_count(converted_length - CHAIN_LOADER_SIZE);
}
