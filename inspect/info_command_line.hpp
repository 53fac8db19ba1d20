// SPDX-FileCopyrightText: 2026 the nandprep developers
// SPDX-License-Identifier: MIT
// nandprep-info's front end: the argument scan, the report on each image, and its two forms.
#ifndef NANDPREP_INSPECT_INFO_COMMAND_LINE_HPP
#define NANDPREP_INSPECT_INFO_COMMAND_LINE_HPP

#include "image/image_kind.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

// A check in a build tells these apart: every image passes, one does not, or a failure.
constexpr int ALL_IMAGES_BOOT_STATUS = 0;
constexpr int IMAGE_WOULD_NOT_BOOT_STATUS = 1;
constexpr int INFO_FAILURE_STATUS = 10;

struct info_command_line {
    std::span<const char* const> images;
    bool quiet = false; // -q: the status alone
    bool verbose = false; // -v: the header, the count, the loaders and the blocks read
    bool json = false; // --json: one object per image per line
    bool dump = false; // --dump: each image is a read-back of the flash
    bool help = false;
    bool version = false;
    const char* against = nullptr; // --against: the original each image is compared with
    const char* refused = nullptr; // the option that refused the line, if one did
    bool missing_value = false; // --against without its file
    bool error = false; // the line is refused
};

// The name messages begin with: argv[0] as received.
const char* info_program_name(int argc, const char* const argv[]);

// The scan alone: no output, no exit.
info_command_line scan_info_command_line(int argc, const char* const argv[]);

// Returns a line to run; --help and --version are answered here, a refused line reported,
// and the process ends.
info_command_line parse_info_command_line(int argc, const char* const argv[]);

// Reports every image and returns the exit status.
int run_report(const char* program, const info_command_line& line);

// What the report knows of one image, for its plain line or its JSON object.
struct image_report {
    const char* path;
    image_description image; // in a read-back, the image inside
    std::span<const std::uint8_t> bytes; // the image's, up to the longest nandprep writes
    const char* original = nullptr; // set when it was compared
    comparison against = {};
    std::size_t conversion_length = 0; // of the original's conversion
    bool dumped = false;
    std::size_t dump_length = 0;
    int blocks_read = 0;
};

// The report passes when its image boots and matches the original it was compared with.
constexpr bool report_passes(const image_report& report)
{
    return image_boots(report.image) && (report.original == nullptr || report.against.matches);
}

// Below this a byte is a control character, and so is DEL.
constexpr unsigned char FIRST_PRINTABLE = 0x20;
constexpr unsigned char DELETE_CHARACTER = 0x7F;

void print_plain_report(const image_report& report, bool verbose);
void print_json_report(const image_report& report);
// failure: "open" or "read"; reason: the system's.
struct file_failure {
    const char* path;
    const char* failure;
    const char* reason;
};
void print_json_failure(const file_failure& failed);

#endif
