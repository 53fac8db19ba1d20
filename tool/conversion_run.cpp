// SPDX-FileCopyrightText: 2026 the nandprep developers
// SPDX-License-Identifier: MIT
#include "tool/nandprep.hpp"

#include "image/boot_image.hpp"
#include "output/output.hpp"

#include <array>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

// Static: the tool allocates nothing.
std::array<std::uint8_t, INPUT_READ_SIZE> input;
std::array<std::uint8_t, CONVERTED_IMAGE_LIMIT> converted;

// Callers rely on this never returning: they go on without a branch of their own. The attribute
// has the compiler check each call's arguments against its format.
[[noreturn]] [[gnu::format(printf, 1, 2)]] void fail(const char* format, ...)
{
    std::va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stderr, format, arguments);
    va_end(arguments);
    std::exit(FAILURE_EXIT_STATUS);
}

// What arrived, or the run ends; the input is closed before anything else is opened.
std::span<const std::uint8_t> read_input(const char* program, const char* path)
{
    std::FILE* in = std::fopen(path, "rb");
    if (in == nullptr)
        fail("%s: Could not open '%s' for reading\n", program, path);
    const std::size_t length = std::fread(input.data(), 1, input.size(), in);
    // A short count alone does not tell the end of the file from an error, so the flag decides,
    // and it must be read while the stream is still open. An empty file passes here with length 0.
    const bool read_failed = std::ferror(in) != 0;
    std::fclose(in); // nothing was written to it, so its close cannot lose data
    if (read_failed)
        fail("%s: Could not read '%s'\n", program, path);
    // The span views the static buffer, so it outlives this call, but a second read would
    // overwrite it.
    return std::span(input).first(length);
}

void announce(const char* program, const char* input_path, std::size_t length)
{
    if (gets_chain_loader(length))
        std::fprintf(stderr, "%s: inserting chain loader for '%s'.\n", program, input_path);
    else
        std::fprintf(stderr, "%s: no chain loader needed for '%s', file unchanged.\n", program,
            input_path);
}

} // namespace

int run_conversion(const char* program, const command_line& paths)
{
    const auto image = read_input(program, paths.input_path);
    const input_verdict verdict = judge_input(image);
    if (verdict != input_verdict::accepted)
        fail("%s: input file '%s' %s\n", program, paths.input_path, input_reason(verdict));

    // Opened only once the input is accepted: a refused one leaves the output untouched.
    if (!open_output(paths.output_path))
        fail("%s: Could not open '%s' for writing\n", program, paths.output_path);
    announce(program, paths.input_path, image.size());
    if (!write_output(convert_image(image, converted))) {
        // Must come before fail, which exits the process and so would leave the output as the
        // failed write left it.
        abandon_output();
        fail("%s: Could not write '%s'\n", program, paths.output_path);
    }
    return SUCCESS_EXIT_STATUS;
}
