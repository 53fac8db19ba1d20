// SPDX-FileCopyrightText: 2026 the nandprep developers
// SPDX-License-Identifier: MIT
#include "output/ways.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>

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
        // Not UTF-8, yet a file name: no lead byte to cut before, so none of it is kept.
        {"continuation bytes only", std::string(255, '\x80'), ""},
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

// The room must hold the name and its terminating zero; only the bytes of the view are read,
// whatever follows them.
TEST(HiddenName, NeedsRoomForItsZeroAndReadsOnlyTheName)
{
    std::array<char, 16> exact{}; // ".abcdefgh.000001" is 16 bytes, its zero the 17th
    EXPECT_EQ(hidden_name("abcdefgh", 1, exact), 0U);
    std::array<char, 17> room{};
    EXPECT_EQ(hidden_name("abcdefgh", 1, room), 16U);
    EXPECT_EQ(std::string(room.data()), ".abcdefgh.000001");
    const std::string text = "ab\x80\x80";
    std::array<char, 32> out{};
    EXPECT_EQ(hidden_name(std::string_view(text).substr(0, 2), 1, out), 10U);
    EXPECT_EQ(std::string(out.data()), ".ab.000001");
}

} // namespace
