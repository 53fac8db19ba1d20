// SPDX-FileCopyrightText: 2026 the nandprep developers
// SPDX-License-Identifier: MIT
// Fixtures shared by the tests: images built here, expected bytes written out by hand.
#ifndef NANDPREP_TESTS_TEST_SUPPORT_HPP
#define NANDPREP_TESTS_TEST_SUPPORT_HPP

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

using bytes = std::vector<std::uint8_t>;

inline bytes text(const std::string& characters)
{
    return {characters.begin(), characters.end()};
}

inline std::string as_text(const bytes& content)
{
    return {content.begin(), content.end()};
}

// "TARV", then a pattern that differs in every header byte, meets every byte value in
// 256 bytes and leaves a stale block count in bytes 10 and 11.
inline bytes boot_image(std::size_t length)
{
    bytes image(length);
    for (std::size_t at = 0; at < length; ++at)
        image[at] = static_cast<std::uint8_t>(at * 37 + 11);
    const char magic[] = "TARV";
    for (std::size_t at = 0; at < 4 && at < length; ++at)
        image[at] = static_cast<std::uint8_t>(magic[at]);
    return image;
}

// What a text-mode stream would stop at or turn (0x1A, 0x0A, 0x0D), with 0x00 and 0xFF, in
// the header; then every byte value twice: 528 bytes.
inline bytes every_byte_image()
{
    bytes image = {'T', 'A', 'R', 'V', 0x1A, 0x0A, 0x0D, 0x00, 0xFF, 0x1A, 0x0A, 0x0D, 0x00, 0xFF, 0x1A, 0x0A};
    for (int round = 0; round < 2; ++round) {
        for (int byte = 0; byte < 256; ++byte)
            image.push_back(static_cast<std::uint8_t>(byte));
    }
    return image;
}

// The chain loader as it must appear in the output, high byte of each word first.
inline const bytes expected_chain_loader = {
    0x80, 0x00, 0x00, 0x29, 0x00, 0x50, 0x36, 0x13, 0x00, 0x24, 0x3E, 0x10, 0x38, 0x08, 0x00, 0x00,
    0x00, 0x00, 0x3E, 0x10, 0x00, 0x24, 0x00, 0x09, 0x00, 0x17, 0x3E, 0x15, 0xC0, 0x24, 0x00, 0x06,
    0x9E, 0xD7, 0x37, 0x05, 0xC0, 0x24, 0x3E, 0x15, 0xC0, 0x24, 0x3E, 0x10, 0x00, 0x24, 0x3E, 0x10,
    0x00, 0x24, 0x00, 0x00, 0x00, 0x24, 0x00, 0x07, 0x32, 0x97, 0x3E, 0x05, 0xDD, 0x8C, 0x37, 0x02,
    0x00, 0x24, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x18, 0x48, 0x00, 0x09, 0x10, 0x10, 0x36, 0xA3,
    0x00, 0x24, 0x28, 0x20, 0x64, 0xC0, 0x36, 0xF0, 0x18, 0x08, 0x80, 0x03, 0x00, 0x00, 0x00, 0x50,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
};

// The header with bytes 10 and 11 set to block_count, the loader, then the body.
// Sized once and copied into: inserting after a 16-byte vector draws a false array-bounds
// warning from g++ 12 at -O3.
inline bytes with_chain_loader(const bytes& image, std::uint8_t block_count)
{
    bytes output(image.size() + expected_chain_loader.size());
    const auto body = std::copy(image.begin(), image.begin() + 16, output.begin());
    std::copy(image.begin() + 16, image.end(),
        std::copy(expected_chain_loader.begin(), expected_chain_loader.end(), body));
    output[10] = 0x00;
    output[11] = block_count;
    return output;
}

#endif
