// SPDX-FileCopyrightText: 2026 the nandprep developers
// SPDX-License-Identifier: MIT
#include "image/description.hpp"

#include <algorithm>

namespace {

// The loader's body near the table: its ends alone are no sign after a loader, since a
// program may well begin with the loader's first word and hold sixteen 0xFF bytes at 112.
bool near_chain_loader_at(std::span<const std::uint8_t> image, std::size_t offset)
{
    return chain_loader_differences(image, offset, false) <= NEAR_MATCH_DIFFERENCES
        || chain_loader_differences(image, offset, true) <= NEAR_MATCH_DIFFERENCES;
}

bool damaged_chain_loader_at(std::span<const std::uint8_t> image, std::size_t offset)
{
    return near_chain_loader_at(image, offset) || has_chain_loader_ends_at(image, offset);
}

// Each conversion puts one more loader right after the header, in front of the ones before.
int loaders_after_header(std::span<const std::uint8_t> image)
{
    int loaders = 0;
    while (has_chain_loader_at(image, loader_offset(loaders))
        || (loaders > 0 && near_chain_loader_at(image, loader_offset(loaders))))
        ++loaders;
    return loaders;
}

image_kind converted_kind(std::span<const std::uint8_t> image, int loaders)
{
    if (image.size() < SHORTEST_CONVERSION)
        return image_kind::shorter_than_any_conversion; // inputs of one block are only copied
    if (loaders > 1)
        return image_kind::converted_more_than_once;
    if (read_block_count(image) != converted_block_count(image.size()))
        return image_kind::wrong_block_count;
    return image_kind::converted;
}

image_kind kind_of(std::span<const std::uint8_t> image, int loaders)
{
    if (!check_image_header(image))
        return image_kind::no_header;
    if (image.size() > CONVERTED_IMAGE_LIMIT)
        return image_kind::too_long;
    if (image.size() <= SINGLE_BLOCK_LIMIT)
        return image_kind::single_block; // the ROM loads it whole, whatever follows the header
    if (loaders > 0)
        return converted_kind(image, loaders);
    if (damaged_chain_loader_at(image, CHAIN_LOADER_OFFSET))
        return image_kind::damaged_chain_loader;
    if (image.size() > IMAGE_BUFFER_SIZE)
        return image_kind::too_long_to_convert;
    return image_kind::needs_chain_loader;
}

// What the blocks read hold, marked as followed by data that nothing reads.
image_description data_after(std::span<const std::uint8_t> start, std::size_t read_length, const erased_scan& scan)
{
    image_description past = describe_image(start.first(std::min(read_length, start.size())));
    past.kind = image_kind::data_after_read_blocks;
    past.length = scan.data_end;
    return past;
}

// The dump is `expected` and nothing but erased bytes after it.
bool holds_with_erased_tail(std::span<const std::uint8_t> start, const erased_scan& scan,
    std::span<const std::uint8_t> expected)
{
    return !expected.empty() && scan.data_end <= expected.size() && start.size() >= expected.size()
        && std::equal(expected.begin(), expected.end(), start.begin());
}

// The image inside is the shortest that leaves only erased bytes after it and fits its own
// block count: its own trailing 0xFF bytes cannot be told from erased ones.
read_back loaded_by_block_count(std::span<const std::uint8_t> start, const erased_scan& scan)
{
    const auto inside = [&](std::size_t length) { return describe_image(start.first(std::min(length, start.size()))); };
    const std::size_t data_end = scan.data_end;
    const int blocks = read_block_count(start);
    // The lengths whose whole words fill exactly that many blocks; an odd last byte may
    // run one byte into the next block.
    const std::size_t shortest = std::max(SHORTEST_CONVERSION,
        blocks > 0 ? (static_cast<std::size_t>(blocks) - 1) * BLOCK_SIZE + 2 : 0);
    const std::size_t longest = std::min(CONVERTED_IMAGE_LIMIT, static_cast<std::size_t>(blocks) * BLOCK_SIZE + 1);
    if (shortest > longest) // no conversion carries this count
        return {inside(data_end), blocks, data_end <= static_cast<std::size_t>(blocks) * BLOCK_SIZE + 1};
    if (data_end > longest)
        return {data_after(start, longest, scan), blocks, false};
    return {inside(std::max(data_end, shortest)), blocks, true};
}

// Without the loader the ROM reads one block, and nothing reads what follows it.
read_back read_by_the_rom_alone(std::span<const std::uint8_t> start, const erased_scan& scan)
{
    if (scan.data_end <= SINGLE_BLOCK_LIMIT)
        return {describe_image(start.first(std::max(scan.data_end, IMAGE_HEADER_SIZE))), 1, true};
    return {data_after(start, SINGLE_BLOCK_LIMIT, scan), 1, false};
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
    return "unknown";
}

image_description describe_image(std::span<const std::uint8_t> image)
{
    const bool has_header = check_image_header(image);
    const bool longer_than_a_block = image.size() > SINGLE_BLOCK_LIMIT;
    const int loaders = has_header && longer_than_a_block ? loaders_after_header(image) : 0;
    const image_kind kind = kind_of(image, loaders);
    return {kind, image.size(), has_header ? read_block_count(image) : 0,
        longer_than_a_block ? converted_block_count(image.size()) : 1, loaders,
        kind == image_kind::converted ? image.size() - CHAIN_LOADER_SIZE : 0};
}

comparison compare_with_original(std::span<const std::uint8_t> image, std::span<const std::uint8_t> expected)
{
    const auto [at_image, at_expected] = std::mismatch(image.begin(), image.end(), expected.begin(), expected.end());
    const auto first_difference = static_cast<std::size_t>(at_image - image.begin());
    return {at_image == image.end() && at_expected == expected.end(), first_difference};
}

void erased_scan::add(std::span<const std::uint8_t> piece)
{
    const auto last = std::find_if(piece.rbegin(), piece.rend(), [](std::uint8_t byte) { return byte != ERASED_BYTE; });
    if (last != piece.rend())
        data_end = length + static_cast<std::size_t>(piece.rend() - last);
    length += piece.size();
}

read_back describe_read_back(std::span<const std::uint8_t> start, const erased_scan& scan,
    std::span<const std::uint8_t> expected)
{
    if (!check_image_header(start))
        return {describe_image(start.first(std::min(scan.data_end, start.size()))), 0, false};
    const bool has_loader = has_chain_loader_at(start, CHAIN_LOADER_OFFSET);
    if (holds_with_erased_tail(start, scan, expected))
        return {describe_image(start.first(expected.size())), has_loader ? read_block_count(start) : 1, true}; // 1: the ROM's
    return has_loader ? loaded_by_block_count(start, scan) : read_by_the_rom_alone(start, scan);
}
