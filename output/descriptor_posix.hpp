// SPDX-FileCopyrightText: 2026 the nandprep developers
// SPDX-License-Identifier: MIT
// Small descriptor steps the POSIX ways share.
#ifndef NANDPREP_OUTPUT_DESCRIPTOR_POSIX_HPP
#define NANDPREP_OUTPUT_DESCRIPTOR_POSIX_HPP

#include <sys/types.h>

#include <cstdint>
#include <span>

// A descriptor below 3 takes the place of a closed standard stream, and a message to it
// would land in the image: such a descriptor is moved up. A failed open passes through.
int above_standard_streams(int descriptor);
// Every byte, at offset `at`; false on any failure. An interrupted or short write goes on.
bool write_whole(int descriptor, std::span<const std::uint8_t> bytes, off_t at);
// Every byte at the descriptor's own position: what a pipe or a terminal takes.
bool write_whole(int descriptor, std::span<const std::uint8_t> bytes);
bool read_whole(int descriptor, std::span<std::uint8_t> bytes, off_t at);
bool same_file(const struct stat& one, const struct stat& other);

#endif
