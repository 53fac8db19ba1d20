// SPDX-FileCopyrightText: 2026 the nandprep developers
// SPDX-License-Identifier: MIT
// The file steps the ways are written over, with the same signatures on every host; each
// host's file (file_posix.cpp, file_windows.cpp) holds only what truly differs there.
#ifndef NANDPREP_OUTPUT_FILE_HPP
#define NANDPREP_OUTPUT_FILE_HPP

#include "output/ways.hpp"

#include <cerrno>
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

#ifndef _WIN32
// What a POSIX host tells of a folder, of its own /proc and of a name's durability; where a
// build lacks the step, the answer that is safe without it.
// A name made in an append-only folder could never be removed again: unknown where the host
// cannot tell.
enum class append_only { yes, no, unknown };
append_only folder_append_only(int folder);
// The unnamed file is named, and the old file's attributes read, through /proc/self/fd; a
// mount namespace or a chroot without /proc has neither.
bool proc_reachable();
// A name made or removed in the target's folder made durable: the folder synced, or where
// the user may write and search it but not list it (no descriptor to sync), the whole
// filesystem through `on_it`, a file there.
bool name_synced(const target& found, int on_it);
#endif

// Apart by a prime, the salts of one run's attempts never repeat within the six digits.
constexpr unsigned long SALT_STRIDE = 7919;

// Tries the new file's hidden names, from `seed` on: name(salt) makes one (false where it
// does not fit), make() makes the file by it, 0 or its errno. A name another file has
// (EEXIST), a link planted there included, is passed over, never written or removed as the
// run's own; any other error ends the trying, refused or failed.
template <class Name, class Make>
step with_hidden_name(unsigned long seed, Name name, Make make)
{
    for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
        if (!name(seed + SALT_STRIDE * static_cast<unsigned long>(attempt)))
            return step::refused;
        const int error = make();
        if (error == 0)
            return step::done;
        if (error != EEXIST)
            return creation_refused(error) ? step::refused : step::failed;
    }
    return step::failed;
}

#endif
