// SPDX-FileCopyrightText: 2026 the nandprep developers
// SPDX-License-Identifier: MIT
// The file steps the ways are written over, with the same signatures on every host; each
// host's file (file_posix.cpp, file_windows.cpp) holds only what truly differs there.
#ifndef NANDPREP_OUTPUT_FILE_HPP
#define NANDPREP_OUTPUT_FILE_HPP

#include "output/ways.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

// A descriptor below 3 takes the place of a closed standard stream, and a message to it
// would land in the image: such a descriptor is moved up. A failed open passes through.
int above_standard_streams(int descriptor);

// Every byte, at offset `at` or at the descriptor's own position (what a pipe or a terminal
// takes); false on any failure. An interrupted or short call goes on.
bool write_at(int descriptor, std::span<const std::uint8_t> bytes, std::size_t at);
bool read_at(int descriptor, std::span<std::uint8_t> bytes, std::size_t at);
bool write_here(int descriptor, std::span<const std::uint8_t> bytes);
// To the disk itself, where the host can tell the disk so.
bool sync_file(int descriptor);
bool cut(int descriptor, std::size_t length);
bool close_file(int descriptor);

// A rewrite's steps. The file is opened for reading and writing where the run may, for
// writing alone otherwise (readable false), and never through a link put in its place.
bool within_file_size_limit(std::size_t length);
int open_in_place(const target& found, bool& readable);
// Exclusive, waiting for another run's rewrite of the same file to end.
bool lock_whole(int descriptor);
// True if the open file is still the regular file that was judged; its length, if asked.
bool still_judged(int descriptor, const target& found, std::size_t* length = nullptr);
// Room for `length` bytes, the file's length unchanged: on a full disk the file is left as
// it was. True where the filesystem cannot reserve.
bool reserve(int descriptor, std::size_t length);
// A write by a caller without the right to keep them clears a file's set-id bits: they are
// set again after it where the caller may (the owner, or root), as the file judged had them.
bool keep_set_id_bits(int descriptor, const target& found);

// The system says no to a new file or its name (permission, a read-only filesystem, no room,
// no such thing here), or to the rename over the old file: the file is then rewritten in
// place. Any other error fails the run.
bool creation_refused(int error);
bool rename_refused(int error);

#endif
