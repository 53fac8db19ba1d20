// SPDX-FileCopyrightText: 2026 the nandprep developers
// SPDX-License-Identifier: MIT
#include "output/ways.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace {

// The new file's name fits one file name (255 bytes) and never splits a UTF-8 letter.
TEST(HiddenName, FitsAFileNameAndKeepsLettersWhole)
{
    const std::string e_acute = "\xC3\xA9";
    const std::string euro = "\xE2\x82\xAC";
    const struct {
        const char* name;
        std::string target;
        std::string kept; // of the target's name, between the dots
    } cases[] = {
        {"short", "out.img", "out.img"},
        {"247 bytes, the most that fit", std::string(247, 'n'), std::string(247, 'n')},
        {"255 bytes", std::string(255, 'n'), std::string(247, 'n')},
        {"a two-byte letter across the cut", std::string(246, 'n') + e_acute + "n", std::string(246, 'n')},
        {"a two-byte letter ending at the cut", std::string(245, 'n') + e_acute + "n", std::string(245, 'n') + e_acute},
        {"a three-byte letter across the cut", std::string(245, 'n') + euro + "n", std::string(245, 'n')},
        {"letters only", [&] { std::string s; for (int i = 0; i < 100; ++i) s += euro; return s; }(),
            [&] { std::string s; for (int i = 0; i < 82; ++i) s += euro; return s; }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::array<char, 300> out{};
        const std::size_t length = hidden_name(c.target, 0xABCDEF12UL, out);
        EXPECT_EQ(std::string(out.data()), "." + c.kept + ".cdef12");
        EXPECT_EQ(length, c.kept.size() + 8);
        EXPECT_LE(length, 255U);
    }
    std::array<char, 16> small{};
    EXPECT_EQ(hidden_name("a-name-too-long-for-the-room", 1, small), 0U);
}

} // namespace
