// SPDX-FileCopyrightText: 2026 the nandprep developers
// SPDX-License-Identifier: MIT
// Replacing: a hidden new file beside the target (_O_EXCL), written and committed to the
// disk, then ReplaceFile over an existing output, which keeps its attributes and access
// rights, or MoveFileEx to a new name. Windows cannot rename an open file: the new file is
// closed first.
#include "output/file.hpp"
#include "output/ways.hpp"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// A virus scanner or an indexer may hold the target open for a moment.
constexpr int REPLACE_ATTEMPTS = 10;
constexpr DWORD REPLACE_PAUSE_MS = 50;

int new_file = -1;
bool named = false;
std::array<char, OUTPUT_PATH_SIZE> hidden{};

// Where the name begins, after the folder or drive part of path.
std::size_t name_offset(const char* path)
{
    std::size_t offset = 0;
    for (std::size_t at = 0; path[at] != '\0'; ++at) {
        if (path[at] == '/' || path[at] == '\\' || path[at] == ':')
            offset = at + 1;
    }
    return offset;
}

// The hidden file's path: the target's folder part, then its hidden name; false when it
// does not fit the longest path, which refuses the new file as a full folder would.
bool hidden_path(const target& found, unsigned long salt)
{
    const std::size_t name_at = name_offset(found.path.data());
    std::memcpy(hidden.data(), found.path.data(), name_at);
    return hidden_name(found.path.data() + name_at, salt, std::span(hidden).subspan(name_at)) != 0;
}

// ReplaceFile and MoveFileEx are given full paths: wine's fail on a bare file name.
bool full_path(const char* path, std::array<char, OUTPUT_PATH_SIZE>& full)
{
    const auto size = static_cast<DWORD>(full.size());
    const DWORD length = GetFullPathNameA(path, size, full.data(), nullptr);
    return length > 0 && length < size;
}

bool held_for_a_moment(DWORD error)
{
    return error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED;
}

// Retried while another program holds the target for a moment; refused after that, so that
// the file is rewritten in place. Once ReplaceFile has taken
// the old file away without moving the new one in, only the move is tried again, and the new
// file is never removed: it is the only image left.
step move_into_place(const target& found)
{
    std::array<char, OUTPUT_PATH_SIZE> to{};
    std::array<char, OUTPUT_PATH_SIZE> from{};
    if (!full_path(found.path.data(), to) || !full_path(hidden.data(), from))
        return step::refused;
    bool old_gone = found.kind != target_kind::regular;
    for (int attempt = 0; attempt < REPLACE_ATTEMPTS; ++attempt) {
        if (!old_gone && ReplaceFileA(to.data(), from.data(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr) != 0)
            return step::done;
        // Without a backup name, this error means the old file is gone and the new one unmoved.
        old_gone = old_gone || GetLastError() == ERROR_UNABLE_TO_MOVE_REPLACEMENT;
        if (old_gone && MoveFileExA(from.data(), to.data(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0)
            return step::done;
        if (!held_for_a_moment(GetLastError()))
            break;
        Sleep(REPLACE_PAUSE_MS);
    }
    if (found.kind != target_kind::regular || !old_gone)
        return rename_refused(static_cast<int>(GetLastError())) ? step::refused : step::failed;
    named = false; // kept beside the output's name, the new image whole in it
    return step::failed;
}

} // namespace

step replace_open(const target& found)
{
    const step taken = with_hidden_name(GetTickCount() ^ (GetCurrentProcessId() << 12U),
        [&](unsigned long salt) { return hidden_path(found, salt); },
        [&] {
            new_file = _open(hidden.data(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                _S_IREAD | _S_IWRITE);
            return new_file >= 0 ? 0 : errno;
        });
    named = taken == step::done;
    return taken;
}

step replace_write(const target& found, std::span<const std::uint8_t> image)
{
    if (!write_here(new_file, image) || !sync_file(new_file))
        return step::failed;
    const bool closed = close_file(new_file);
    new_file = -1;
    if (!closed)
        return step::failed;
    const step placed = move_into_place(found);
    if (placed == step::done)
        named = false;
    else if (placed == step::refused)
        replace_abandon(found);
    return placed;
}

void replace_abandon(const target&)
{
    if (new_file >= 0)
        _close(new_file);
    new_file = -1;
    if (named)
        std::remove(hidden.data());
    named = false;
}
