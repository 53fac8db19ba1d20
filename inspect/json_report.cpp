// SPDX-FileCopyrightText: 2026 the nandprep developers
// SPDX-License-Identifier: MIT
// The report as JSON Lines: one object per image, one a line, for scripts. The kind tokens
// are the interface they rely on.
#include "inspect/nandprep_info.hpp"

#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

// The length of the valid UTF-8 sequence at text[from], or 0 if it is not one (RFC 3629:
// no overlong forms, no surrogates, nothing above U+10FFFF).
std::size_t utf8_length(std::string_view text, std::size_t from)
{
    const auto byte = [&](std::size_t at) {
        return from + at < text.size() ? static_cast<unsigned char>(text[from + at]) : 0U;
    };
    constexpr unsigned CONTINUATION_MASK = 0xC0U; // 10xxxxxx
    constexpr unsigned CONTINUATION_BITS = 0x80U;
    const auto continuation = [](unsigned value) { return (value & CONTINUATION_MASK) == CONTINUATION_BITS; };
    const unsigned lead = byte(0);
    struct form {
        unsigned lead_low, lead_high, second_low, second_high;
        std::size_t length;
    };
    constexpr form forms[] = {
        {0xC2, 0xDF, 0x80, 0xBF, 2}, {0xE0, 0xE0, 0xA0, 0xBF, 3}, {0xE1, 0xEC, 0x80, 0xBF, 3},
        {0xED, 0xED, 0x80, 0x9F, 3}, {0xEE, 0xEF, 0x80, 0xBF, 3}, {0xF0, 0xF0, 0x90, 0xBF, 4},
        {0xF1, 0xF3, 0x80, 0xBF, 4}, {0xF4, 0xF4, 0x80, 0x8F, 4},
    };
    if (lead < CONTINUATION_BITS)
        return 1; // ASCII
    for (const form& f : forms) {
        if (lead < f.lead_low || lead > f.lead_high)
            continue;
        if (byte(1) < f.second_low || byte(1) > f.second_high)
            return 0;
        for (std::size_t at = 2; at < f.length; ++at) {
            if (!continuation(byte(at)))
                return 0;
        }
        return f.length;
    }
    return 0;
}

// A JSON string: quotes, backslashes and control characters escaped, each byte that is not
// valid UTF-8 shown as U+FFFD; true when every byte was valid.
bool print_string(std::string_view text)
{
    bool valid = true;
    std::putchar('"');
    for (std::size_t at = 0; at < text.size();) {
        const auto byte = static_cast<unsigned char>(text[at]);
        const std::size_t length = utf8_length(text, at); // not substr, which can throw
        if (length == 0) {
            std::fputs("\\ufffd", stdout);
            valid = false;
            ++at;
            continue;
        }
        if (byte == '"' || byte == '\\')
            std::printf("\\%c", byte);
        else if (byte == '\n')
            std::fputs("\\n", stdout);
        else if (byte == '\t')
            std::fputs("\\t", stdout);
        else if (byte < FIRST_PRINTABLE || byte == DELETE_CHARACTER)
            std::printf("\\u%04x", byte);
        else
            std::fwrite(text.data() + at, 1, length, stdout);
        at += length;
    }
    std::putchar('"');
    return valid;
}

// The path, and when it is not valid UTF-8 its exact bytes in hex beside it.
void print_path(const char* path)
{
    std::fputs("{\"path\":", stdout);
    if (print_string(path))
        return;
    std::fputs(",\"path_hex\":\"", stdout);
    for (const char* at = path; *at != '\0'; ++at)
        std::printf("%02x", static_cast<unsigned char>(*at));
    std::putchar('"');
}

void print_loaders(const image_description& image)
{
    std::fputs(",\"loaders\":[", stdout);
    for (int loader = 0; loader < image.loaders; ++loader)
        std::printf("%s%zu", loader == 0 ? "" : ",", loader_offset(loader));
    std::putchar(']');
}

} // namespace

void print_json_report(const image_report& report)
{
    const image_description& image = report.image;
    const bool has_header = image.kind != image_kind::no_header;
    print_path(report.path);
    std::printf(",\"kind\":\"%.*s\",\"boots\":%s,\"passes\":%s,\"length\":%zu", static_cast<int>(kind_token(image.kind).size()),
        kind_token(image.kind).data(), image_boots(image) ? "true" : "false", report_passes(report) ? "true" : "false",
        image.length);
    if (has_header)
        std::printf(",\"block_count\":%d,\"block_count_needed\":%d", image.block_count, image.expected_block_count);
    else
        std::fputs(",\"block_count\":null,\"block_count_needed\":null", stdout);
    print_loaders(image);
    if (image.original_length > 0)
        std::printf(",\"original_length\":%zu", image.original_length);
    else
        std::fputs(",\"original_length\":null", stdout);
    if (report.original != nullptr) {
        std::fputs(",\"against\":{\"original\":", stdout);
        print_string(report.original);
        std::printf(",\"matches\":%s,\"first_difference\":", report.against.matches ? "true" : "false");
        if (report.against.matches)
            std::fputs("null", stdout);
        else
            std::printf("%zu", report.against.first_difference);
        std::printf(",\"conversion_length\":%zu}", report.conversion_length);
    }
    if (report.dumped)
        std::printf(",\"dump\":{\"length\":%zu,\"blocks_read\":%d,\"image_length\":%zu}", report.dump_length,
            report.blocks_read, image.length);
    std::fputs("}\n", stdout);
}

void print_json_failure(const file_failure& failed)
{
    print_path(failed.path);
    std::printf(",\"error\":\"%s\",\"reason\":", words_of(failed.failed_at).verb);
    print_string(std::strerror(failed.error));
    std::fputs("}\n", stdout);
}
