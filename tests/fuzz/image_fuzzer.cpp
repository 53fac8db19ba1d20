// SPDX-FileCopyrightText: 2026 the nandprep developers
// SPDX-License-Identifier: MIT
// Arbitrary bytes as an input image, converted; the output must keep the format's rules
// whatever the bytes are, both are described as their bytes say, the output matches itself
// and a read-back of it with an erased tail passes.
#include "image/boot_image.hpp"
#include "image/description.hpp"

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

// At most 16 of the 112 bytes differ, as written or byte-swapped: near enough to count as a
// loader after the first.
bool near_loader_at(const std::uint8_t* data, std::size_t size, std::size_t offset)
{
    if (size < offset + 112)
        return false;
    std::size_t differ = 0;
    std::size_t differ_swapped = 0;
    for (std::size_t at = 0; at < 112; ++at) {
        differ += data[offset + at] != expected_chain_loader[at];
        differ_swapped += data[offset + at] != expected_chain_loader[at % 2 == 0 ? at + 1 : at - 1];
    }
    return differ <= 16 || differ_swapped <= 16;
}

// nandprep-info's judgement, read from the fuzzer's own copy so that a byte read past the
// image's end is caught: it boots exactly when it is what nandprep writes for some input.
void check_description(const std::uint8_t* data, std::size_t size)
{
    const image_description description = describe_image({data, size});
    REQUIRE(description.length == size);
    const bool count_fits = size >= 12 && (data[10] << 8 | data[11]) == static_cast<int>((size / 2 + 255) / 256);
    const bool converted_once = loader_at(data, size, 16) && !near_loader_at(data, size, 128);
    const bool boots = has_magic(data, size)
        && (size <= SINGLE_BLOCK_LIMIT || (size >= 625 && size <= 8304 && converted_once && count_fits));
    REQUIRE(image_boots(description) == boots);
    REQUIRE(description.original_length == (boots && size > SINGLE_BLOCK_LIMIT ? size - 112 : 0));
}

// Whatever nandprep wrote boots, unless the input itself carried a loader, whole or near,
// after its header: then the output has more than one. The loader's two end pieces alone
// in the input (its first word at 16, 0xFF at 112 to 127) are no second loader. It matches itself, and read back with
// erased bytes after it, it passes.
void check_output_description(const bytes& input, const bytes& output)
{
    const image_description description = describe_image(output);
    if (input.size() > SINGLE_BLOCK_LIMIT && near_loader_at(input.data(), input.size(), 16))
        REQUIRE(description.kind == image_kind::converted_more_than_once);
    else
        REQUIRE(image_boots(description));
    REQUIRE(compare_with_original(output, output).matches);
    // Beside its original's conversion it is one conversion, unless the input held the whole
    // loader after its header: a near one there is the program's own.
    const bool input_converted = input.size() > SINGLE_BLOCK_LIMIT && loader_at(input.data(), input.size(), 16);
    REQUIRE(image_boots(describe_against(output, output).image) == !input_converted);
    if (!image_boots(description))
        return;
    static std::array<std::uint8_t, CONVERTED_IMAGE_LIMIT + 1> dump;
    std::fill(dump.begin(), dump.end(), 0xFF);
    std::copy(output.begin(), output.end(), dump.begin());
    // A copied image whose program holds the loader at 16, or its start with the erased
    // tail after it, is read on by it, by whatever count its header holds.
    if (output.size() <= SINGLE_BLOCK_LIMIT && loader_at(dump.data(), dump.size(), 16))
        return;
    erased_scan scan;
    scan.add(dump);
    REQUIRE(scan.data_end <= output.size());
    REQUIRE(image_boots(describe_read_back(dump, scan).inside.image));
    // Beside its original's conversion it is that conversion, whatever 0xFF bytes it ends in.
    const read_back against = describe_read_back(dump, scan, output);
    REQUIRE(image_boots(against.inside.image) && against.inside.image.length == output.size() && against.inside.against.matches);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    check_description(data, size);
    const std::span<const std::uint8_t> image(data, size);
    const input_verdict verdict = judge_input(image);
    if (size > IMAGE_BUFFER_SIZE)
        REQUIRE(verdict == input_verdict::too_long);
    else
        REQUIRE(verdict == (has_magic(data, size) ? input_verdict::accepted : input_verdict::no_header));
    if (verdict != input_verdict::accepted)
        return 0;

    static std::array<std::uint8_t, CONVERTED_IMAGE_LIMIT> room;
    const auto written = convert_image(image, room);
    const bytes input(data, data + size);
    const bytes output(written.begin(), written.end());
    if (size <= SINGLE_BLOCK_LIMIT)
        REQUIRE(output == input);
    else
        check_chain_loader_output(input, output);
    check_output_description(input, output);
    return 0;
}
