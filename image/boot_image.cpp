// SPDX-FileCopyrightText: 2026 the nandprep developers
// SPDX-License-Identifier: MIT
#include "image/boot_image.hpp"

#include <algorithm>

namespace {

// The loader as it is written out, each word high byte first.
constexpr auto chain_loader_bytes = [] {
    std::array<std::uint8_t, 2 * CHAIN_LOADER_WORDS> bytes{};
    for (std::size_t word = 0; word < CHAIN_LOADER_WORDS; ++word)
        store_high_first(std::span(bytes).subspan(2 * word).first<2>(), chain_loader[word]);
    return bytes;
}();

// Input words that share the output's first block with the chain loader.
constexpr int FIRST_BLOCK_IMAGE_WORDS = BLOCK_WORDS - static_cast<int>(CHAIN_LOADER_WORDS);

bool write_bytes(std::span<const std::uint8_t> bytes, std::FILE* out)
{
    return std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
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

bool write_unchanged(std::span<const std::uint8_t> image, std::FILE* out)
{
    return write_bytes(image, out);
}

// The header is updated in the buffer itself; the caller has checked it is there.
bool write_with_chain_loader(std::span<std::uint8_t> image, std::FILE* out)
{
    const auto block_count = static_cast<std::uint16_t>(compute_block_count(image.size()));
    store_high_first(image.subspan<BLOCK_COUNT_OFFSET, 2>(), block_count);
    return write_bytes(image.first(IMAGE_HEADER_SIZE), out)
        && write_bytes(chain_loader_bytes, out)
        && write_bytes(image.subspan(IMAGE_HEADER_SIZE), out);
}
