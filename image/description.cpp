// SPDX-FileCopyrightText: 2026 the nandprep developers
// SPDX-License-Identifier: MIT
#include "image/description.hpp"

#include <algorithm>
#include <climits>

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

// Each conversion puts one more loader right after the header, in front of the ones before;
// after the first, one near the table counts too, where near ones count.
int loaders_after_header(std::span<const std::uint8_t> image, bool near_ones_count)
{
    int loaders = 0;
    while (has_chain_loader_at(image, loader_offset(loaders))
        || (loaders > 0 && near_ones_count && near_chain_loader_at(image, loader_offset(loaders))))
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

// A read-back's data may run for gigabytes: past 2 GiB the count stops growing.
int blocks_needed(std::size_t length)
{
    return gets_chain_loader(length) ? converted_block_count(std::min<std::size_t>(length, INT_MAX)) : 1;
}

// `bytes` are the image's, or where a read-back's image runs past what is kept of it, its
// first bytes: one more than the longest image nandprep writes, so its kind is the same.
image_description describe(std::span<const std::uint8_t> bytes, std::size_t length, bool near_loaders_count)
{
    const bool has_header = check_image_header(bytes);
    const int loaders = has_header && gets_chain_loader(length) ? loaders_after_header(bytes, near_loaders_count) : 0;
    const image_kind kind = kind_of(bytes, loaders);
    return {kind, length, has_header ? read_block_count(bytes) : 0, blocks_needed(length), loaders,
        kind == image_kind::converted ? length - CHAIN_LOADER_SIZE : 0};
}

// The first `length` bytes of what is kept of a dump.
std::span<const std::uint8_t> first(std::span<const std::uint8_t> start, std::size_t length)
{
    return start.first(std::min(length, start.size()));
}

// The image of `length` bytes at the dump's start, or the whole dump where it is shorter.
image_description image_at(std::span<const std::uint8_t> start, const erased_scan& scan, std::size_t length)
{
    const std::size_t held = std::min(length, scan.length);
    return describe(first(start, held), held, true);
}

// The dump's data where the blocks read hold no image to judge: data past them, or a dump
// that ends before them. No input gives it.
image_description read_back_data(image_kind kind, std::span<const std::uint8_t> start, const erased_scan& scan)
{
    return {kind, scan.data_end, read_block_count(start), blocks_needed(scan.data_end),
        loaders_after_header(first(start, scan.data_end), true), 0};
}

// What the boot ROM and the loader read: nothing without a header, the ROM's one block
// without a whole loader at byte 16, else the blocks its count names, the ROM's among them.
int blocks_read_from(std::span<const std::uint8_t> start)
{
    if (!check_image_header(start))
        return 0;
    if (!has_chain_loader_at(start, CHAIN_LOADER_OFFSET))
        return 1;
    return std::max(1, read_block_count(start));
}

// What the loader reads in the last of them is not in the dump.
bool ends_before_last_block(const erased_scan& scan, int blocks)
{
    return blocks > 1 && scan.length <= (static_cast<std::size_t>(blocks) - 1) * BLOCK_SIZE;
}

// The image inside is the shortest that leaves only erased bytes after it and fits its own
// block count: its own trailing 0xFF bytes cannot be told from erased ones.
read_back loaded_by_block_count(std::span<const std::uint8_t> start, const erased_scan& scan, int blocks)
{
    const std::size_t data_end = scan.data_end;
    const std::size_t read_end = static_cast<std::size_t>(blocks) * BLOCK_SIZE;
    // The lengths whose whole words fill exactly that many blocks; an odd last byte may
    // run one byte into the next block.
    const std::size_t shortest = std::max(SHORTEST_CONVERSION, read_end - BLOCK_SIZE + 2);
    const std::size_t longest = std::min(CONVERTED_IMAGE_LIMIT, read_end + 1);
    if (shortest > longest) // no conversion carries this count: the image is the data
        return {{image_at(start, scan, data_end)}, blocks, data_end <= read_end};
    if (data_end > read_end + 1)
        return {{read_back_data(image_kind::data_after_read_blocks, start, scan)}, blocks, false};
    return {{image_at(start, scan, std::max(data_end, shortest))}, blocks, true};
}

// The dump alone: read on by a whole loader's count; without one the ROM reads one block and
// nothing reads what follows it, but what a damaged loader reads nobody knows.
read_back read_back_alone(std::span<const std::uint8_t> start, const erased_scan& scan, int blocks)
{
    if (blocks == 0)
        return {{image_at(start, scan, scan.data_end)}, 0, false};
    if (ends_before_last_block(scan, blocks))
        return {{read_back_data(image_kind::ends_before_last_read_block, start, scan)}, blocks, false};
    if (has_chain_loader_at(start, CHAIN_LOADER_OFFSET))
        return loaded_by_block_count(start, scan, blocks);
    if (scan.data_end <= SINGLE_BLOCK_LIMIT)
        return {{image_at(start, scan, std::max(scan.data_end, IMAGE_HEADER_SIZE))}, 1, true};
    if (damaged_chain_loader_at(start, CHAIN_LOADER_OFFSET))
        return {{image_at(start, scan, scan.data_end)}, 1, false};
    return {{read_back_data(image_kind::data_after_read_blocks, start, scan)}, 1, false};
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
    case image_kind::ends_before_last_read_block: return "ends_before_last_read_block";
    }
    return "unknown";
}

image_description describe_image(std::span<const std::uint8_t> image)
{
    return describe(image, image.size(), true);
}

comparison compare_with_original(std::span<const std::uint8_t> image, std::span<const std::uint8_t> expected)
{
    const auto [at_image, at_expected] = std::mismatch(image.begin(), image.end(), expected.begin(), expected.end());
    const auto first_difference = static_cast<std::size_t>(at_image - image.begin());
    return {at_image == image.end() && at_expected == expected.end(), first_difference};
}

judged_image describe_against(std::span<const std::uint8_t> image, std::span<const std::uint8_t> conversion)
{
    const comparison against = compare_with_original(image, conversion);
    const bool near_loaders_count = !against.matches || has_chain_loader_at(image, loader_offset(1));
    return {describe(image, image.size(), near_loaders_count), against};
}

void erased_scan::add(std::span<const std::uint8_t> piece)
{
    const auto last = std::find_if(piece.rbegin(), piece.rend(), [](std::uint8_t byte) { return byte != ERASED_BYTE; });
    if (last != piece.rend())
        data_end = length + static_cast<std::size_t>(piece.rend() - last);
    length += piece.size();
}

read_back describe_read_back(std::span<const std::uint8_t> start, const erased_scan& scan,
    std::span<const std::uint8_t> conversion)
{
    const int blocks = blocks_read_from(start);
    if (!conversion.empty() && scan.data_end <= conversion.size() && !ends_before_last_block(scan, blocks)) {
        const judged_image inside = describe_against(first(start, conversion.size()), conversion);
        if (inside.against.matches)
            return {inside, blocks, true};
    }
    read_back back = read_back_alone(start, scan, blocks);
    if (!conversion.empty())
        back.inside.against = compare_with_original(first(start, back.inside.image.length), conversion);
    return back;
}
