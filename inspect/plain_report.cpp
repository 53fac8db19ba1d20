// SPDX-FileCopyrightText: 2026 the nandprep developers
// SPDX-License-Identifier: MIT
// The plain report: one line per image, for people and for grep; with -v, the details
// below it.
#include "inspect/nandprep_info.hpp"

#include <cstdio>

namespace {

// Control characters in a name are shown as ls -b shows them, so that a line is always one
// line and no name can forge another's verdict.
void print_name(const char* path)
{
    for (const char* at = path; *at != '\0'; ++at) {
        // Where char is signed, a byte from 0x80 up would be negative and pass the control
        // character test below; unsigned, the bytes of a UTF-8 name go out as they are.
        const auto byte = static_cast<unsigned char>(*at);
        // Doubled so that the escapes stay unambiguous: a newline prints as \n, a real backslash
        // followed by n as \\n. Other control characters take three octal digits, so a digit after
        // one is not read as part of it: ESC is \033, DEL \177.
        if (byte == '\\')
            std::fputs("\\\\", stdout);
        else if (byte == '\n')
            std::fputs("\\n", stdout);
        else if (byte == '\t')
            std::fputs("\\t", stdout);
        else if (byte < FIRST_PRINTABLE || byte == DELETE_CHARACTER)
            std::printf("\\%03o", byte);
        else
            std::putchar(byte);
    }
}

// What the image is and, when it would not boot, why and what to do.
void print_verdict(const image_report& report)
{
    const image_description& image = report.image;
    // No case ends its text with a newline, because the comparison may still follow on the same
    // line. For a read-back, the lengths here are those of the image inside it, not of the file.
    switch (image.kind) {
    case image_kind::no_header:
        std::printf("not a boot image: it does not begin with the %zu-byte header and its magic \"TARV\"", IMAGE_HEADER_SIZE);
        break;
    case image_kind::single_block:
        std::printf("boot image, %zu bytes, fits in one %zu-byte block: boots", image.length, SINGLE_BLOCK_LIMIT);
        break;
    case image_kind::needs_chain_loader:
        std::printf("boot image, %zu bytes, longer than one %zu-byte block and without the chain loader: convert it with nandprep", image.length, SINGLE_BLOCK_LIMIT);
        break;
    case image_kind::too_long_to_convert:
        std::printf("boot image, %zu bytes, without the chain loader and longer than the %zu bytes nandprep converts: make the program smaller", image.length, IMAGE_BUFFER_SIZE);
        break;
    case image_kind::converted:
        std::printf("converted boot image, %zu bytes (%zu before conversion), block count %d: boots", image.length, image.original_length, image.block_count);
        break;
    case image_kind::wrong_block_count:
        std::printf("converted boot image, %zu bytes, block count %d where its length needs %d: convert the original image again", image.length, image.block_count, image.expected_block_count);
        break;
    case image_kind::converted_more_than_once:
        if (image.loaders == 2)
            std::printf("the chain loader appears twice: the image was converted again after conversion; convert the original image once");
        else
            std::printf("the chain loader appears %d times: the image was converted again after conversion; convert the original image once", image.loaders);
        break;
    case image_kind::damaged_chain_loader:
        std::printf("boot image, %zu bytes, with a damaged chain loader after its header: convert the original image", image.length);
        break;
    case image_kind::shorter_than_any_conversion:
        std::printf("converted boot image, %zu bytes, shorter than any conversion (%zu bytes): cut short? convert the original image again", image.length, SHORTEST_CONVERSION);
        break;
    case image_kind::too_long:
        std::printf("longer than %zu bytes, the longest image nandprep writes: make the program smaller", CONVERTED_IMAGE_LIMIT);
        break;
    case image_kind::data_after_read_blocks:
        // One block is read by the boot ROM alone, more than one with the loader's help, hence the
        // two explanations for data left over.
        if (report.blocks_read == 1)
            std::fputs("data after the 1 block the boot ROM reads: the chain loader may be missing", stdout);
        else
            std::printf("data after the %d blocks the loader reads: the block count may be too small", report.blocks_read);
        break;
    case image_kind::ends_before_last_read_block:
        std::printf("ends before the last of the %d blocks the loader reads: read back all of them", report.blocks_read);
        break;
    }
}

// Needs a non-null original, which print_name reads; the caller tests it.
void print_comparison(const image_report& report)
{
    std::fputs(report.against.matches ? "; matches the conversion of '" : "; differs from the conversion of '", stdout);
    print_name(report.original);
    std::putchar('\'');
    if (!report.against.matches)
        std::printf(" from byte %zu", report.against.first_difference);
    // Tested apart from the match, so differing lengths are shown whatever the verdict was: an
    // image of 5000 bytes against a conversion of 6144 adds "(5000 bytes, the conversion 6144)".
    if (report.image.length != report.conversion_length)
        std::printf(" (%zu bytes, the conversion %zu)", report.image.length, report.conversion_length);
}

// The header's eight words, the count, where the loaders are, what is read and what is not.
void print_details(const image_report& report)
{
    const auto bytes = report.bytes;
    // Keeps the loop within the bytes that were kept. Only the size is tested, not the kind, so
    // the first bytes of a file that is not a boot image are shown too, which helps to see what it
    // is.
    if (bytes.size() >= IMAGE_HEADER_SIZE) {
        std::fputs("  header:", stdout);
        // Each word is printed with its first byte first: 0x12 then 0x34 gives 1234.
        for (std::size_t at = 0; at < IMAGE_HEADER_SIZE; at += 2)
            std::printf(" %02X%02X", bytes[at], bytes[at + 1]);
        std::printf("\n  block count: %d (its length needs %d)\n", report.image.block_count, report.image.expected_block_count);
    }
    for (int loader = 0; loader < report.image.loaders; ++loader)
        std::printf("  chain loader at byte %zu\n", loader_offset(loader));
    // blocks_read stays 0 when nothing is read, and then neither line is printed.
    if (report.dumped && report.blocks_read == 1)
        std::printf("  read by the boot ROM: 1 block of %zu bytes\n", BLOCK_SIZE);
    else if (report.dumped && report.blocks_read > 1)
        std::printf("  read by the boot ROM and the loader: %d blocks of %zu bytes\n", report.blocks_read, BLOCK_SIZE);
    // Bytes are counted from 0, so the last one of a 5001-byte image is byte 5000.
    if (odd_last_byte_unread(report.image))
        std::printf("  byte %zu, the odd last one, is never loaded\n", report.image.length - 1);
}

// How long the read-back is, what the ROM and the loader read of it, and whether only erased
// bytes follow; without a header nothing is read.
void print_read_back(const image_report& report)
{
    // The length of the whole file, which the scan counted to its end, including what did not fit
    // in the buffer.
    std::printf("read back, %zu bytes", report.dump_length);
    // With 0 blocks neither branch prints, and the line goes straight from the length to the
    // verdict.
    if (report.blocks_read == 1)
        std::fputs(report.erased_after ? ", 1 block read by the boot ROM, erased after it" : ", 1 block read by the boot ROM", stdout);
    else if (report.blocks_read > 1)
        std::printf(", %d blocks read by the boot ROM and the loader%s", report.blocks_read,
            report.erased_after ? ", erased after them" : "");
    std::fputs("; ", stdout);
}

} // namespace

// The name, the read-back, the verdict and the comparison make up one line in that order, and the
// newline is written here alone. The details come after it, on indented lines of their own, so the
// verdict line is the same with or without -v. Write errors are not looked at here: run_report
// flushes and checks standard output after each image.
void print_plain_report(const image_report& report, bool verbose)
{
    print_name(report.path);
    std::fputs(": ", stdout);
    if (report.dumped)
        print_read_back(report);
    print_verdict(report);
    if (report.original != nullptr)
        print_comparison(report);
    std::putchar('\n');
    if (verbose)
        print_details(report);
}
