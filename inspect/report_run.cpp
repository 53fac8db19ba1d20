// SPDX-FileCopyrightText: 2026 the nandprep developers
// SPDX-License-Identifier: MIT
// Each image read, judged and reported in turn; a read-back scanned to its end in the fixed
// buffer; the original converted once, with nandprep's own code, to compare with.
#include "inspect/info_command_line.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// Room for the longest image nandprep writes and one byte more, which marks a longer file.
std::array<std::uint8_t, CONVERTED_IMAGE_LIMIT + 1> buffer;
// A read-back's bytes after that, scanned for data and never kept.
std::array<std::uint8_t, 4096> rest;
// The original, one byte more than nandprep takes, and what nandprep writes for it.
std::array<std::uint8_t, IMAGE_BUFFER_SIZE + 1> original;
std::array<std::uint8_t, CONVERTED_IMAGE_LIMIT> conversion;

struct file_read {
    std::size_t length; // what arrived in the buffer
    std::size_t total; // the whole file's length, when it was read to the end
    std::size_t data_end; // just past its last byte that is not erased
};

// "open" or "read", with the system's reason.
void report_failure(const char* program, const char* path, const char* failure, int error, bool json)
{
    const bool opening = std::strcmp(failure, "open") == 0;
    std::fprintf(stderr, "%s: Could not %s '%s'%s: %s\n", program, failure, path, opening ? " for reading" : "",
        std::strerror(error));
    if (json)
        print_json_failure({path, failure, std::strerror(error)});
}

// Unbuffered, so that no more than `room` bytes are read: the file's own stream buffer
// would read ahead. A dump is read on, to its end, for the last byte that is not erased.
bool read_file(const char* program, const char* path, std::span<std::uint8_t> room, bool to_the_end,
    bool json, file_read& read)
{
    std::FILE* in = std::fopen(path, "rb");
    if (in == nullptr) {
        report_failure(program, path, "open", errno, json);
        return false;
    }
    std::setvbuf(in, nullptr, _IONBF, 0);
    read.length = std::fread(room.data(), 1, room.size(), in);
    read.total = read.length;
    read.data_end = data_end_after(room.first(read.length), 0, 0);
    for (bool more = to_the_end && read.length == room.size(); more;) {
        const std::size_t got = std::fread(rest.data(), 1, rest.size(), in);
        read.data_end = data_end_after(std::span(rest).first(got), read.total, read.data_end);
        read.total += got;
        more = got == rest.size();
    }
    const int error = errno;
    const bool failed = std::ferror(in) != 0;
    std::fclose(in); // only read: its close cannot lose data
    if (failed)
        report_failure(program, path, "read", error, json);
    return !failed;
}

// The original as nandprep would take it, converted; false, with nandprep's reason, if it
// would refuse it.
bool convert_original(const char* program, const char* path, std::span<const std::uint8_t>& converted)
{
    file_read read{};
    if (!read_file(program, path, original, false, false, read))
        return false;
    const auto input = std::span(original).first(read.length);
    switch (judge_input(input)) {
    case input_verdict::too_long:
        std::fprintf(stderr, "%s: input file '%s' is larger than %zu bytes\n", program, path, IMAGE_BUFFER_SIZE);
        return false;
    case input_verdict::no_header:
        std::fprintf(stderr, "%s: input file '%s' does not have NAND information\n", program, path);
        return false;
    case input_verdict::accepted:
        break;
    }
    converted = convert_image(input, conversion);
    return true;
}

image_report report_on(const char* path, const file_read& read, const info_command_line& line,
    std::span<const std::uint8_t> converted)
{
    const auto bytes = std::span(buffer).first(read.length);
    image_report report{path, describe_image(bytes), bytes};
    if (line.dump) {
        const read_back back = describe_read_back(bytes, read.data_end);
        report.image = back.image;
        report.bytes = bytes.first(std::min(back.image.length, bytes.size()));
        report.dumped = true;
        report.dump_length = read.total;
        report.blocks_read = back.blocks_read;
    }
    if (line.against != nullptr) {
        report.original = line.against;
        report.against = compare_with_original(report.bytes, converted);
        report.conversion_length = converted.size();
    }
    return report;
}

// The worse of two statuses: a failure outweighs an image that does not pass.
int worse(int status, int other)
{
    return other > status ? other : status;
}

// After each image, so that a log that holds both streams keeps their order.
bool flushed()
{
    return std::fflush(stdout) == 0 && std::ferror(stdout) == 0;
}

} // namespace

int run_report(const char* program, const info_command_line& line)
{
#ifdef SIGPIPE
    std::signal(SIGPIPE, SIG_IGN); // a reader gone away fails the write, reported below
#endif
    std::span<const std::uint8_t> converted;
    if (line.against != nullptr && !convert_original(program, line.against, converted))
        return INFO_FAILURE_STATUS;
    int status = ALL_IMAGES_BOOT_STATUS;
    for (const char* path : line.images) {
        file_read read{};
        const bool was_read = read_file(program, path, buffer, line.dump, line.json && !line.quiet, read);
        if (!was_read) {
            status = worse(status, INFO_FAILURE_STATUS);
        } else {
            const image_report report = report_on(path, read, line, converted);
            if (!line.quiet && line.json)
                print_json_report(report);
            else if (!line.quiet)
                print_plain_report(report, line.verbose);
            if (!report_passes(report))
                status = worse(status, IMAGE_WOULD_NOT_BOOT_STATUS);
        }
        if (!flushed()) {
            std::fprintf(stderr, "%s: Could not write to standard output\n", program);
            return INFO_FAILURE_STATUS;
        }
    }
    return status;
}
