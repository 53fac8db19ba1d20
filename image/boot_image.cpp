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

int read_block_count(std::span<const std::uint8_t> image)
{
    return image[BLOCK_COUNT_OFFSET] << 8U | image[BLOCK_COUNT_OFFSET + 1];
}

// An image nandprep wrote: the loader after the header; converted again, a second one after it.
image_kind converted_kind(std::span<const std::uint8_t> image)
{
    if (has_chain_loader_at(image, CHAIN_LOADER_OFFSET + CHAIN_LOADER_SIZE))
        return image_kind::converted_twice;
    if (read_block_count(image) != converted_block_count(image.size()))
        return image_kind::wrong_block_count;
    return image_kind::converted;
}

image_kind kind_of(std::span<const std::uint8_t> image)
{
    if (!check_image_header(image))
        return image_kind::no_header;
    if (image.size() > CONVERTED_IMAGE_LIMIT)
        return image_kind::too_long;
    if (image.size() <= SINGLE_BLOCK_LIMIT)
        return image_kind::single_block; // the ROM loads it whole, whatever follows the header
    if (has_chain_loader_at(image, CHAIN_LOADER_OFFSET))
        return converted_kind(image);
    if (image.size() > IMAGE_BUFFER_SIZE)
        return image_kind::too_long_to_convert;
    return image_kind::needs_chain_loader;
}

} // namespace

bool check_image_header(std::span<const std::uint8_t> image)
{
    if (image.size() < IMAGE_HEADER_SIZE)
        return false;
    return std::equal(IMAGE_MAGIC.begin(), IMAGE_MAGIC.end(), image.begin());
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

// The count nandprep set for the input that became this image; for any length above one
// block it is the number of blocks the image's whole words fill.
int converted_block_count(std::size_t converted_length)
{
    return compute_block_count(converted_length - CHAIN_LOADER_SIZE);
}

// Reads no byte past the image, whatever its length.
image_description describe_image(std::span<const std::uint8_t> image)
{
    const image_kind kind = kind_of(image);
    const bool has_header = kind != image_kind::no_header;
    const bool longer_than_a_block = image.size() > SINGLE_BLOCK_LIMIT;
    return {kind, image.size(), has_header ? read_block_count(image) : 0,
        longer_than_a_block ? converted_block_count(image.size()) : 1};
}
