// SPDX-FileCopyrightText: 2026 the nandprep developers
// SPDX-License-Identifier: MIT
#include "inspect/info_command_line.hpp"

#include "image/boot_image.hpp"

#include <array>
#include <cstdint>
#include <cstdio>

namespace {

// Room for the longest image nandprep writes and one byte more, which marks a longer file.
std::array<std::uint8_t, CONVERTED_IMAGE_LIMIT + 1> buffer;

// Reads the image into the buffer, or reports why not.
bool read_image(const char* program, const char* path, std::size_t& length)
{
    std::FILE* in = std::fopen(path, "rb");
    if (in == nullptr) {
        std::fprintf(stderr, "%s: Could not open '%s' for reading\n", program, path);
        return false;
    }
    length = std::fread(buffer.data(), 1, buffer.size(), in);
    const bool read_failed = std::ferror(in) != 0;
    std::fclose(in); // only read: its close cannot lose data
    if (read_failed)
        std::fprintf(stderr, "%s: Could not read '%s'\n", program, path);
    return !read_failed;
}

// One line per image: what it is and, when it would not boot, why and what to do.
void print_description(const char* path, const image_description& image)
{
    switch (image.kind) {
    case image_kind::no_header:
        std::printf("%s: not a boot image: it does not begin with the %zu-byte header and its "
                    "magic \"TARV\"\n", path, IMAGE_HEADER_SIZE);
        break;
    case image_kind::single_block:
        std::printf("%s: boot image, %zu bytes, fits in one %zu-byte block: boots\n", path,
            image.length, SINGLE_BLOCK_LIMIT);
        break;
    case image_kind::needs_chain_loader:
        std::printf("%s: boot image, %zu bytes, longer than one %zu-byte block and without the "
                    "chain loader: convert it with nandprep\n",
            path, image.length, SINGLE_BLOCK_LIMIT);
        break;
    case image_kind::too_long_to_convert:
        std::printf("%s: boot image, %zu bytes, without the chain loader and longer than the %zu "
                    "bytes nandprep converts: make the program smaller\n", path, image.length,
            IMAGE_BUFFER_SIZE);
        break;
    case image_kind::converted:
        std::printf("%s: converted boot image, %zu bytes (%zu before conversion), block count %d: "
                    "boots\n",
            path, image.length, image.length - CHAIN_LOADER_SIZE, image.block_count);
        break;
    case image_kind::wrong_block_count:
        std::printf("%s: converted boot image, %zu bytes, block count %d where its length needs "
                    "%d: convert the original image again\n",
            path, image.length, image.block_count, image.expected_block_count);
        break;
    case image_kind::converted_twice:
        std::printf("%s: the chain loader appears twice: the image was converted again after "
                    "conversion; convert the original image once\n", path);
        break;
    case image_kind::too_long:
        std::printf("%s: longer than %zu bytes, the longest image nandprep writes: make the "
                    "program smaller\n", path, CONVERTED_IMAGE_LIMIT);
        break;
    }
}

// The worse of two statuses: a failure outweighs an image that would not boot.
int worse(int status, int other)
{
    return other > status ? other : status;
}

} // namespace

int run_report(const char* program, const info_command_line& line)
{
    int status = ALL_IMAGES_BOOT_STATUS;
    for (const char* path : line.images) {
        std::size_t length = 0;
        if (!read_image(program, path, length)) {
            status = worse(status, INFO_FAILURE_STATUS);
            continue;
        }
        const image_description image = describe_image(std::span(buffer).first(length));
        if (!line.quiet)
            print_description(path, image);
        if (!image_boots(image))
            status = worse(status, IMAGE_WOULD_NOT_BOOT_STATUS);
    }
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        std::fprintf(stderr, "%s: Could not write to standard output\n", program);
        return INFO_FAILURE_STATUS;
    }
    return status;
}
