// SPDX-FileCopyrightText: 2026 the nandprep developers
// SPDX-License-Identifier: MIT
#include "output/ways.hpp"

#include <algorithm>

namespace {

// The longest file name Linux and Windows filesystems take, in bytes (NAME_MAX).
constexpr std::size_t NAME_LIMIT = 255;
// Six hex digits of salt tell this run's new file from another's.
constexpr std::size_t SALT_DIGITS = 6;
// The leading dot hides the file; the second one parts the name from the salt.
constexpr std::size_t DOTS = 2;
constexpr unsigned long HEX_DIGIT = 0xFU;
constexpr unsigned HEX_DIGIT_BITS = 4;

// A UTF-8 continuation byte is 10xxxxxx: it carries on the letter a lead byte began.
constexpr unsigned CONTINUATION_MASK = 0xC0U;
constexpr unsigned CONTINUATION_BITS = 0x80U;

constexpr bool continues_a_letter(char byte)
{
    return (static_cast<unsigned char>(byte) & CONTINUATION_MASK) == CONTINUATION_BITS;
}

} // namespace

std::size_t hidden_name(std::string_view name, unsigned long salt, std::span<char> out)
{
    std::size_t kept = std::min(name.size(), NAME_LIMIT - DOTS - SALT_DIGITS);
    while (kept > 0 && kept < name.size() && continues_a_letter(name[kept]))
        --kept; // a cut before a continuation byte would split its letter: drop the letter
    const std::size_t length = kept + DOTS + SALT_DIGITS;
    if (length >= out.size())
        return 0;
    auto end = std::copy_n(".", 1, out.begin());
    end = std::copy_n(name.begin(), kept, end);
    *end++ = '.';
    for (std::size_t digit = SALT_DIGITS; digit-- > 0;)
        *end++ = "0123456789abcdef"[(salt >> (HEX_DIGIT_BITS * digit)) & HEX_DIGIT];
    *end = '\0';
    return length;
}
