// SPDX-FileCopyrightText: 2026 the nandprep developers
// SPDX-License-Identifier: MIT
// Each image read, judged and reported in turn; a read-back scanned to its end in the fixed
// buffer; the original converted once, with nandprep's own code, to compare with.
#include "inspect/nandprep_info.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>

namespace {

// Room for the longest image nandprep writes and one byte more, which marks a longer file.
std::array<std::uint8_t, CONVERTED_IMAGE_LIMIT + 1> buffer;
// A read-back's bytes after that, scanned for data and never kept.
std::array<std::uint8_t, 4096> rest;
// The original as nandprep reads it, and what nandprep writes for it.
std::array<std::uint8_t, INPUT_READ_SIZE> original;
std::array<std::uint8_t, CONVERTED_IMAGE_LIMIT> conversion;

// What a read delivered: the bytes that fit the room and, scanned to the end of a dump, the
// whole file's length and where its data ends; or the step that failed.
struct file_read {
    std::span<const std::uint8_t> bytes;
    erased_scan scan;
    std::optional<file_failure> failure;
};

// Unbuffered, so that no more than `room` bytes are read: the file's own stream buffer
// would read ahead. A dump is read on, to its end, for the last byte that is not erased.
file_read read_file(const char* path, std::span<std::uint8_t> room, bool to_the_end)
{
    std::FILE* in = std::fopen(path, "rb");
    if (in == nullptr)
        return {{}, {}, file_failure{path, file_step::open, errno}};
    std::setvbuf(in, nullptr, _IONBF, 0);
    file_read read{room.first(std::fread(room.data(), 1, room.size(), in)), {}, {}};
    read.scan.add(read.bytes);
    for (bool more = to_the_end && read.bytes.size() == room.size(); more;) {
        const std::size_t got = std::fread(rest.data(), 1, rest.size(), in);
        read.scan.add(std::span(rest).first(got));
        more = got == rest.size();
    }
    if (std::ferror(in) != 0)
        read.failure = file_failure{path, file_step::read, errno};
    std::fclose(in); // only read: its close cannot lose data
    return read;
}

void report_failure(const char* program, const file_failure& failed, bool json)
{
    const file_step_words words = words_of(failed.failed_at);
    std::fprintf(stderr, "%s: Could not %s '%s'%s: %s\n", program, words.verb, failed.path, words.suffix,
        std::strerror(failed.error));
    if (json)
        print_json_failure(failed);
}

// The original as nandprep would take it, converted; false if it cannot be read, with this
// program's message, or if nandprep would refuse it, with nandprep's reason.
bool convert_original(const char* program, const char* path, std::span<const std::uint8_t>& converted)
{
    const file_read read = read_file(path, original, false);
    if (read.failure) {
        report_failure(program, *read.failure, false);
        return false;
    }
    const input_verdict verdict = judge_input(read.bytes);
    if (verdict != input_verdict::accepted) {
        std::fprintf(stderr, "%s: input file '%s' %s\n", program, path, input_reason(verdict));
        return false;
    }
    converted = convert_image(read.bytes, conversion);
    return true;
}

image_report report_on(const char* path, const file_read& read, const info_command_line& line,
    std::span<const std::uint8_t> converted)
{
    image_report report{path, {}, read.bytes};
    judged_image judged{};
    if (line.dump) {
        const read_back back = describe_read_back(read.bytes, read.scan, converted);
        judged = back.inside;
        report.dumped = true;
        report.dump_length = read.scan.length;
        report.blocks_read = back.blocks_read;
        report.erased_after = back.erased_after;
    } else if (line.against != nullptr) {
        judged = describe_against(read.bytes, converted);
    } else {
        judged.image = describe_image(read.bytes);
    }
    report.image = judged.image;
    report.bytes = read.bytes.first(std::min(judged.image.length, read.bytes.size()));
    if (line.against != nullptr) {
        report.original = line.against;
        report.against = judged.against;
        report.conversion_length = converted.size();
    }
    return report;
}

// The worse of two statuses: a failure outweighs an image that does not pass.
int worse(int status, int other)
{
    return other > status ? other : status;
}

} // namespace

int run_report(const char* program, const info_command_line& line)
{
    std::span<const std::uint8_t> converted;
    if (line.against != nullptr && !convert_original(program, line.against, converted))
        return INFO_FAILURE_STATUS;
    const bool json = line.json && !line.quiet;
    int status = ALL_IMAGES_BOOT_STATUS;
    for (const char* path : line.images) {
        const file_read read = read_file(path, buffer, line.dump);
        if (read.failure) {
            report_failure(program, *read.failure, json);
            status = worse(status, INFO_FAILURE_STATUS);
        } else {
            const image_report report = report_on(path, read, line, converted);
            if (json)
                print_json_report(report);
            else if (!line.quiet)
                print_plain_report(report, line.verbose);
            if (!report_passes(report))
                status = worse(status, IMAGE_WOULD_NOT_BOOT_STATUS);
        }
        // After each image, so that a log that holds both streams keeps their order.
        if (!standard_output_written(program))
            return INFO_FAILURE_STATUS;
    }
    return status;
}
