// SPDX-FileCopyrightText: 2026 the nandprep developers
// SPDX-License-Identifier: MIT
#include "inspect/nandprep_info.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Turns argv into an info_command_line in two stages. The scan sets a field for each option, keeps
// the first unknown one and leaves the remaining arguments as images. The second stage acts on
// that result: a refused line, --help or --version ends the process there, so a line that comes
// back to the caller has at least one image and no error. Its images and strings point into argv,
// which must outlive it.
constexpr const char* OPTIONS = "Tells whether each NAND boot image will boot as it is.\n"
                                "  -q                  print nothing: the exit status tells\n"
                                "  -v                  show the header, the block count, the loaders and the blocks read\n"
                                "  --json              one JSON object per image, one a line\n"
                                "  --dump              each image is a read-back of the flash, erased bytes after it\n"
                                "  --against ORIGINAL  compare each image with nandprep's conversion of ORIGINAL\n"
                                "  --help, --version   show this, or the version, and exit\n"
                                "Exit status: 0 when every image passes, 1 when one does not, 10 on a failure.\n";
constexpr const char* AGAINST = "--against";

// One option; false when it is not one. --against takes the next argument, or its own
// value after "=".
bool take_option(int argc, const char* const argv[], int& index, info_command_line& line)
{
    const char* option = argv[index];
    // The "=" form is matched by prefix and then by the character after it, so "--against=a.img"
    // gives "a.img" and "--againstx" is unknown. The other form takes the next argument whatever
    // it looks like: "--against -q" names a file "-q".
    const std::size_t against_length = std::strlen(AGAINST);
    if (std::strcmp(option, "-q") == 0)
        line.quiet = true;
    else if (std::strcmp(option, "-v") == 0)
        line.verbose = true;
    else if (std::strcmp(option, "--json") == 0)
        line.json = true;
    else if (std::strcmp(option, "--dump") == 0)
        line.dump = true;
    else if (std::strcmp(option, "--help") == 0)
        line.help = true;
    else if (std::strcmp(option, "--version") == 0)
        line.version = true;
    else if (std::strncmp(option, AGAINST, against_length) == 0 && option[against_length] == '=')
        line.against = option + against_length + 1;
    else if (std::strcmp(option, AGAINST) == 0 && index + 1 < argc)
        line.against = argv[++index];
    else if (std::strcmp(option, AGAINST) == 0)
        line.missing_value = true;
    else
        return false;
    // Also reached when --against lacks its value: the option is known, so the scan must not
    // record it as refused.
    return true;
}

void print_usage(std::FILE* to, const char* program)
{
    std::fprintf(to, "Usage: %s [-q] [-v] [--json] [--dump] [--against ORIGINAL] [--] <image>...\n", program);
}

} // namespace

const char* info_program_name(int argc, const char* const argv[])
{
    return argc > 0 ? argv[0] : "nandprep-info";
}

// Options come first; "--" ends them, and a lone "-" is a file name, not standard input.
info_command_line scan_info_command_line(int argc, const char* const argv[])
{
    info_command_line line;
    int index = 1;
    // take_option leaves index on the value it used and ++index steps past it: with "-v --against
    // a b", index goes from 2 to 3 to 4, and b is the first image.
    for (; index < argc && argv[index][0] == '-' && argv[index][1] != '\0'; ++index) {
        if (std::strcmp(argv[index], "--") == 0) {
            ++index;
            break;
        }
        if (!take_option(argc, argv, index, line) && line.refused == nullptr)
            line.refused = argv[index];
    }
    // With argc 0, argc - index is -1, which the cast would turn into a huge size.
    if (index < argc)
        line.images = std::span(argv + index, static_cast<std::size_t>(argc - index));
    line.error = line.refused != nullptr || line.missing_value
        || (line.images.empty() && !line.help && !line.version);
    return line;
}

info_command_line parse_info_command_line(int argc, const char* const argv[])
{
    const info_command_line line = scan_info_command_line(argc, argv);
    const char* program = info_program_name(argc, argv);
    if (line.error) {
        // With neither cause the line merely lacks an image, and the usage alone is printed.
        if (line.refused != nullptr)
            std::fprintf(stderr, "%s: unknown option '%s'\n", program, line.refused);
        else if (line.missing_value)
            std::fprintf(stderr, "%s: option '%s' needs the original image\n", program, AGAINST);
        print_usage(stderr, program);
        std::exit(INFO_FAILURE_STATUS);
    }
    if (line.help) {
        print_usage(stdout, program);
        std::fputs(OPTIONS, stdout);
    } else if (line.version) {
        std::printf("nandprep-info %s\n", NANDPREP_VERSION);
    }
    // Help that could not be written, to a full disk for example, ends with the failure status.
    if (line.help || line.version)
        std::exit(standard_output_written(program) ? ALL_IMAGES_BOOT_STATUS : INFO_FAILURE_STATUS);
    return line;
}
