// SPDX-FileCopyrightText: 2026 the nandprep developers
// SPDX-License-Identifier: MIT
#include "image/image_kind.hpp"

#include <algorithm>

namespace {

// Either byte order may match, so a loader written with its bytes swapped still counts. Where
// fewer than 112 bytes are left at offset, the difference count comes back as 112 and the ends
// test as false, so callers may pass offsets past the image's end.
bool near_chain_loader_at(std::span<const std::uint8_t> image, std::size_t offset)
{
    return chain_loader_differences(image, offset, false) <= NEAR_MATCH_DIFFERENCES
        || chain_loader_differences(image, offset, true) <= NEAR_MATCH_DIFFERENCES
        || has_chain_loader_ends_at(image, offset);
}

// Each conversion puts one more loader right after the header, in front of the ones before.
int loaders_after_header(std::span<const std::uint8_t> image)
{
    int loaders = 0;
    // The first loader has to match exactly; near ones count only behind it. A changed loader at
    // byte 16 therefore gives 0, which lets kind_of report it as damaged. Offsets go 16, 128, 240,
    // and the loop ends at the latest where no whole loader fits.
    for (std::size_t offset = CHAIN_LOADER_OFFSET;
         has_chain_loader_at(image, offset) || (loaders > 0 && near_chain_loader_at(image, offset));
         offset += CHAIN_LOADER_SIZE)
        ++loaders;
    return loaders;
}

// Expects at least one loader and an image above 512 bytes; kind_of has settled both.
image_kind converted_kind(std::span<const std::uint8_t> image, int loaders)
{
    if (image.size() < SHORTEST_CONVERSION)
        return image_kind::shorter_than_any_conversion; // inputs of one block are only copied
    if (loaders > 1)
        return image_kind::converted_more_than_once;
    // A 625-byte image holds 312 whole words, which fill two blocks, so its header must say 2.
    if (read_block_count(image) != converted_block_count(image.size()))
        return image_kind::wrong_block_count;
    return image_kind::converted;
}

// The first test that fits decides, so the order matters.
image_kind kind_of(std::span<const std::uint8_t> image, int loaders)
{
    if (!check_image_header(image))
        return image_kind::no_header;
    if (image.size() > CONVERTED_IMAGE_LIMIT)
        return image_kind::too_long;
    if (image.size() <= SINGLE_BLOCK_LIMIT)
        return image_kind::single_block; // the ROM loads it whole, whatever follows the header
    // Must precede the near test, which an unchanged loader passes too.
    if (loaders > 0)
        return converted_kind(image, loaders);
    if (near_chain_loader_at(image, CHAIN_LOADER_OFFSET))
        return image_kind::damaged_chain_loader;
    // Comes after the loader tests because a converted image may be 8193 to 8304 bytes long.
    if (image.size() > IMAGE_BUFFER_SIZE)
        return image_kind::too_long_to_convert;
    return image_kind::needs_chain_loader;
}

} // namespace

std::string_view kind_token(image_kind kind)
{
    switch (kind) {
    case image_kind::no_header: return "no_header";
    case image_kind::single_block: return "single_block";
    case image_kind::needs_chain_loader: return "needs_chain_loader";
    case image_kind::too_long_to_convert: return "too_long_to_convert";
    case image_kind::converted: return "converted";
    case image_kind::wrong_block_count: return "wrong_block_count";
    case image_kind::converted_more_than_once: return "converted_more_than_once";
    case image_kind::damaged_chain_loader: return "damaged_chain_loader";
    case image_kind::shorter_than_any_conversion: return "shorter_than_any_conversion";
    case image_kind::too_long: return "too_long";
    case image_kind::data_after_read_blocks: return "data_after_read_blocks";
    }
    // Reached only by a value outside the enumerators.
    return "unknown";
}

image_description describe_image(std::span<const std::uint8_t> image)
{
    const bool has_header = check_image_header(image);
    const bool longer_than_a_block = image.size() > SINGLE_BLOCK_LIMIT;
    // Loaders are looked for only where a conversion could have put them; kind_of relies on this
    // count.
    const int loaders = has_header && longer_than_a_block ? loaders_after_header(image) : 0;
    const image_kind kind = kind_of(image, loaders);
    // The length guard also keeps converted_block_count from subtracting 112 from a smaller size,
    // which would wrap around.
    return {kind, image.size(), has_header ? read_block_count(image) : 0,
        longer_than_a_block ? converted_block_count(image.size()) : 1, loaders,
        kind == image_kind::converted ? image.size() - CHAIN_LOADER_SIZE : 0};
}

input_verdict judge_input(std::span<const std::uint8_t> input)
{
    // Length goes first: an overlong input without the magic is too_long.
    if (input.size() > IMAGE_BUFFER_SIZE)
        return input_verdict::too_long;
    if (!check_image_header(input))
        return input_verdict::no_header;
    return input_verdict::accepted;
}

comparison compare_with_original(std::span<const std::uint8_t> image, std::span<const std::uint8_t> expected)
{
    // Stops at the shorter end, so a 600-byte prefix of a 625-byte image gives 600 and no match.
    const auto [at_image, at_expected] = std::mismatch(image.begin(), image.end(), expected.begin(), expected.end());
    const auto first_difference = static_cast<std::size_t>(at_image - image.begin());
    return {at_image == image.end() && at_expected == expected.end(), first_difference};
}

std::size_t data_end_after(std::span<const std::uint8_t> chunk, std::size_t offset, std::size_t so_far)
{
    const auto last = std::find_if(chunk.rbegin(), chunk.rend(), [](std::uint8_t byte) { return byte != ERASED_BYTE; });
    // In a chunk at offset 1024 whose last unerased byte has index 9, the distance is 10 and the
    // result 1034.
    return last == chunk.rend() ? so_far : offset + static_cast<std::size_t>(chunk.rend() - last);
}

// The image inside is the shortest that leaves only erased bytes after it and fits its own
// block count: its own trailing 0xFF bytes cannot be told from erased ones.
read_back describe_read_back(std::span<const std::uint8_t> start, std::size_t data_end)
{
    const auto inside = [&](std::size_t length) { return describe_image(start.first(std::min(length, start.size()))); };
    if (!check_image_header(start))
        return {inside(data_end), 0};
    // At least 16 bytes are kept, since a header ending in 0xFF bytes would otherwise be cut short
    // and judged no_header.
    if (!has_chain_loader_at(start, CHAIN_LOADER_OFFSET)) // the ROM reads one block
        return {inside(std::max(data_end, IMAGE_HEADER_SIZE)), 1};
    const int blocks = read_block_count(start);
    const std::size_t block_bytes = 2 * static_cast<std::size_t>(BLOCK_WORDS);
    // The lengths whose whole words fill exactly that many blocks; an odd last byte may
    // run one byte into the next block.
    const std::size_t shortest = std::max(SHORTEST_CONVERSION,
        blocks > 0 ? (static_cast<std::size_t>(blocks) - 1) * block_bytes + 2 : 0);
    // A count of 2 allows 625 to 1025 bytes, 3 allows 1026 to 1537; 0, 1 and anything above 17
    // leave no length.
    const std::size_t longest = std::min(CONVERTED_IMAGE_LIMIT, static_cast<std::size_t>(blocks) * block_bytes + 1);
    if (shortest > longest)
        return {inside(data_end), blocks}; // no conversion carries this count
    if (data_end > longest) {
        image_description past = inside(longest);
        past.kind = image_kind::data_after_read_blocks;
        past.length = data_end;
        return {past, blocks};
    }
    // With a count of 3 and data ending at 900, the image is taken as 1026 bytes, its last ones
    // being 0xFF.
    return {inside(std::max(data_end, shortest)), blocks};
}
