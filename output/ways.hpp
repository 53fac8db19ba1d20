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
    special, // a device, a FIFO, a terminal, a file with no name left: written as it is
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
    int descriptor = -1; // a special target's, opened for writing when it was found
#ifdef _WIN32
    std::array<char, OUTPUT_PATH_SIZE> path; // as given: links are not resolved here
    BY_HANDLE_FILE_INFORMATION identity; // of the regular file judged
#else
    int folder = -1; // the folder that holds the name, opened once: every step is relative to it
    bool folder_syncable = false; // opened for reading, which fsync needs
    std::array<char, NAME_MAX + 1> name; // in that folder, symbolic links followed
    struct stat status {}; // of the regular file, or of the special one
#endif
};

// Finds the file that path stands for, without opening a regular file; opens a special one
// for writing, so that what is written is what was judged. False if it cannot be written: a
// folder, a missing folder, a read-only file, a loop of links, another user's link in a
// sticky folder.
bool find_target(const char* path, target& found);

// Makes the new file beside a missing or regular target, the old file's rights carried.
step replace_open(const target& found);
// Writes and syncs the new file, renames it into place and syncs the folder. A refused step
// removes the new file first.
step replace_write(const target& found, std::span<const std::uint8_t> image);
void replace_abandon(const target& found);

// Opens and locks the regular target to write it in place; checked against the file size
// limit first, since an overlay copies a file up when it is opened for writing.
bool rewrite_open(const target& found, std::size_t length);
// Writes over it; a failure puts back what it held.
bool rewrite_write(std::span<const std::uint8_t> image);

bool direct_write(const target& found, std::span<const std::uint8_t> image);

// The signals that end a run wait while the output is neither the old image nor the whole
// new one: the run then ends, leaving one of them.
void hold_ending_signals();
void release_ending_signals();

// The new file's name beside `name`, ".NAME.XXXXXX", cut to fit one file name and never
// inside a UTF-8 letter; its length, or 0 if out is too small.
std::size_t hidden_name(std::string_view name, unsigned long salt, std::span<char> out);
// Names tried for the new file before giving up: each is taken only if it does not exist.
constexpr int NAME_ATTEMPTS = 100;

#endif
