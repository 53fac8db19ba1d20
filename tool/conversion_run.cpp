// SPDX-FileCopyrightText: 2026 the nandprep developers
// SPDX-License-Identifier: MIT
#include "tool/command_line.hpp"

#include "image/boot_image.hpp"
#include "output/output.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {

image_buffer buffer; // static: the tool allocates nothing
std::array<std::uint8_t, CONVERTED_IMAGE_LIMIT> converted;

[[noreturn]] [[gnu::format(printf, 1, 2)]] void fail(const char* format, ...)
{
    std::va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stderr, format, arguments);
    va_end(arguments);
    std::exit(FAILURE_EXIT_STATUS);
}

// Reads the whole input, or ends the run; the input is closed before anything else is opened.
void read_input(const char* program, const char* path)
{
    std::FILE* in = std::fopen(path, "rb");
    if (in == nullptr)
        fail("%s: Could not open '%s' for reading\n", program, path);
    buffer.length = std::fread(buffer.bytes.data(), 1, buffer.bytes.size(), in);
    // Reading one byte more tells a full buffer from a cut image, on pipes and devices too.
    const bool too_large = buffer.length == buffer.bytes.size() && std::fgetc(in) != EOF;
    const bool read_failed = std::ferror(in) != 0;
    std::fclose(in); // nothing was written to it, so its close cannot lose data
    if (read_failed)
        fail("%s: Could not read '%s'\n", program, path);
    if (too_large)
        fail("%s: input file '%s' is larger than 8192 bytes\n", program, path);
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
    read_input(program, paths.input_path);
    if (!check_image_header(buffer.image()))
        fail("%s: input file '%s' does not have NAND information\n", program, paths.input_path);

    if (!open_output(paths.output_path))
        fail("%s: Could not open '%s' for writing\n", program, paths.output_path);
    announce(program, paths.input_path, buffer.length);
    if (!write_output(convert_image(buffer.image(), converted))) {
        abandon_output();
        fail("%s: Could not write '%s'\n", program, paths.output_path);
    }
    return SUCCESS_EXIT_STATUS;
}
