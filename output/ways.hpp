// SPDX-FileCopyrightText: 2026 the nandprep developers
// SPDX-License-Identifier: MIT
// What the rule (rule.cpp) and the ways (replace, rewrite, direct) share: the target as it
// was found, and each way's steps.
#ifndef NANDPREP_OUTPUT_WAYS_HPP
#define NANDPREP_OUTPUT_WAYS_HPP

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#ifdef _WIN32
#include <windows.h>
#else
#include <climits>
#include <sys/stat.h>
#endif

enum class target_kind {
    missing, // nothing by that name: a new output
    regular, // a regular file, to be replaced or rewritten
    direct, // a device, a FIFO, a terminal, a file with no name left: written as it is
};

// What a step of a way came to. Refused: the system allows no such step here (permission, a
// mount point, a sticky folder, no room for a new file), so the file is rewritten in place.
enum class step { done, refused, failed };

#ifdef _WIN32
// The longest path the tool takes, its terminating zero included.
constexpr std::size_t OUTPUT_PATH_SIZE = MAX_PATH;
#endif

struct target {
    target_kind kind = target_kind::missing;
    int direct = -1; // the descriptor written directly
#ifdef _WIN32
    std::array<char, OUTPUT_PATH_SIZE> path; // as given: links are not resolved here
#else
    int folder = -1; // the folder that holds the name, opened once: every step is relative to it
    bool folder_syncable = false; // opened for reading, which fsync needs
    std::array<char, NAME_MAX + 1> name; // in that folder, symbolic links followed
    struct stat status {}; // of the regular file, or of what is written directly
#endif
};

// Finds the file that path stands for without opening a regular file for writing; false if
// it cannot be written: a folder, a missing folder, a read-only file, a loop of links.
bool find_target(const char* path, target& found);

// Makes the new file beside a missing or regular target, the old file's rights carried.
step replace_open(const target& found);
// Writes and syncs the new file, renames it into place and syncs the folder. A refused step
// removes the new file first.
step replace_write(const target& found, std::span<const std::uint8_t> image);
void replace_abandon(const target& found);

// Writes over the regular target in place; on a failure its old bytes are put back.
bool rewrite_write(const target& found, std::span<const std::uint8_t> image);

bool direct_write(const target& found, std::span<const std::uint8_t> image);

// SIGPIPE and SIGXFSZ fail a write instead of ending the run, for the whole run.
void block_write_signals();
// The signals that end a run wait from the new file's creation, or a rewrite's first byte,
// to the rename or the removal: the run then ends, leaving the old image or the whole new one.
void hold_ending_signals();
void release_ending_signals();

// The new file's name beside `name`, ".NAME.XXXXXX", cut to fit one file name and never
// inside a UTF-8 letter; its length, or 0 if out is too small.
std::size_t hidden_name(std::string_view name, unsigned long salt, std::span<char> out);
// Names tried for the new file before giving up: each is taken only if it does not exist.
constexpr int NAME_ATTEMPTS = 100;

#endif
