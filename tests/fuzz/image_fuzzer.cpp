// SPDX-FileCopyrightText: 2026 the nandprep developers
// SPDX-License-Identifier: MIT
// Arbitrary bytes as an input image, converted into a memory stream; the output must keep
// the format's rules whatever the bytes are, and both are described as their bytes say.
#include "image/boot_image.hpp"

#include "tests/fuzz/fuzz_target.hpp"
#include "tests/test_support.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool has_magic(const std::uint8_t* data, std::size_t size)
{
    return size >= 16 && std::memcmp(data, "TARV", 4) == 0;
}

void check_chain_loader_output(const bytes& input, const bytes& output)
{
    REQUIRE(output.size() == input.size() + 112);
    for (std::size_t at = 0; at < 16; ++at)
        REQUIRE(at == 10 || at == 11 || output[at] == input[at]);
    const std::size_t blocks = (output.size() / 2 + 255) / 256; // of the output's whole words
    REQUIRE(output[10] == (blocks >> 8) && output[11] == (blocks & 0xFF));
    REQUIRE(std::equal(expected_chain_loader.begin(), expected_chain_loader.end(), output.begin() + 16));
    REQUIRE(std::equal(input.begin() + 16, input.end(), output.begin() + 128));
}

bool loader_at(const std::uint8_t* data, std::size_t size, std::size_t offset)
{
    return size >= offset + 112 && std::equal(expected_chain_loader.begin(), expected_chain_loader.end(), data + offset);
}

// nandprep-info's judgement, read from the fuzzer's own copy so that a byte read past the
// image's end is caught: it boots exactly when the bytes say so.
void check_description(const std::uint8_t* data, std::size_t size)
{
    const image_description description = describe_image({data, size});
    REQUIRE(description.length == size);
    const bool count_fits = size >= 12 && (data[10] << 8 | data[11]) == static_cast<int>((size / 2 + 255) / 256);
    const bool converted_once = loader_at(data, size, 16) && !loader_at(data, size, 128);
    const bool boots = has_magic(data, size)
        && (size <= SINGLE_BLOCK_LIMIT || (size <= 8304 && converted_once && count_fits));
    REQUIRE(image_boots(description) == boots);
}

// Whatever nandprep wrote boots, unless the input itself carried the chain loader after its
// header: then the output has it twice.
void check_output_description(const bytes& input, const bytes& output)
{
    const image_description description = describe_image(output);
    if (input.size() > SINGLE_BLOCK_LIMIT && loader_at(input.data(), input.size(), 16))
        REQUIRE(description.kind == image_kind::converted_twice);
    else
        REQUIRE(image_boots(description));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    check_description(data, size);
    if (size > IMAGE_BUFFER_SIZE)
        return 0; // refused by the run before any of this is called
    static image_buffer buffer;
    std::copy(data, data + size, buffer.bytes.begin());
    buffer.length = size;
    const bool accepted = check_image_header(buffer.image());
    REQUIRE(accepted == has_magic(data, size));
    if (!accepted)
        return 0;

    static std::array<std::uint8_t, CONVERTED_IMAGE_LIMIT> room;
    const auto written = convert_image(buffer.image(), room);
    const bytes input(data, data + size);
    const bytes output(written.begin(), written.end());
    if (size <= SINGLE_BLOCK_LIMIT)
        REQUIRE(output == input);
    else
        check_chain_loader_output(input, output);
    check_output_description(input, output);
    return 0;
}
