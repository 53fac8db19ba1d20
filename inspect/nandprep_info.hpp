// SPDX-FileCopyrightText: 2026 the nandprep developers
// SPDX-License-Identifier: MIT
// nandprep-info's shared names: its statuses, its command line, what it reports of an image
// and the two forms it prints.
#ifndef NANDPREP_INSPECT_NANDPREP_INFO_HPP
#define NANDPREP_INSPECT_NANDPREP_INFO_HPP

#include "image/description.hpp"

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
    std::span<const std::uint8_t> bytes; // the image's as kept, which may end before its length
    const char* original = nullptr; // set when it was compared
    comparison against = {};
    std::size_t conversion_length = 0; // of the original's conversion
    bool dumped = false;
    std::size_t dump_length = 0;
    int blocks_read = 0;
    bool erased_after = false; // only erased bytes after the blocks read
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

// The step at which a file could not be read, with the system's reason (errno).
enum class file_step { open, read };
struct file_failure {
    const char* path;
    file_step failed_at;
    int error;
};
// How each step is named: "Could not open 'image' for reading", "error": "open".
struct file_step_words {
    const char* verb; // also the JSON token
    const char* suffix;
};
constexpr file_step_words words_of(file_step step)
{
    switch (step) {
    case file_step::open: return {"open", " for reading"};
    case file_step::read: return {"read", ""};
    }
    return {"", ""};
}
void print_json_failure(const file_failure& failed);

// Flushes standard output; when it could not be written, says so on standard error with the
// system's reason and returns false.
bool standard_output_written(const char* program);

#endif
