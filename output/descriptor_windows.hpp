// SPDX-FileCopyrightText: 2026 the nandprep developers
// SPDX-License-Identifier: MIT
// Small descriptor steps the Windows ways share.
#ifndef NANDPREP_OUTPUT_DESCRIPTOR_WINDOWS_HPP
#define NANDPREP_OUTPUT_DESCRIPTOR_WINDOWS_HPP

#include <cstdint>
#include <span>

// Every byte at the descriptor's position; false on any failure.
bool write_whole(int descriptor, std::span<const std::uint8_t> bytes);
bool read_whole(int descriptor, std::span<std::uint8_t> bytes);
// Offset of the name after the folder or drive part of path.
std::size_t name_offset(const char* path);

#endif
