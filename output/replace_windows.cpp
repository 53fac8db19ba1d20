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
// Apart by a prime, the salts of one run's attempts never repeat within the six digits.
constexpr unsigned long SALT_STRIDE = 7919;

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

bool moved(const target& found, const char* to, const char* from)
{
    if (found.kind == target_kind::regular
        && ReplaceFileA(to, from, nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr) != 0)
        return true;
    const DWORD error = GetLastError();
    // Without a backup name, this one means the old file is gone and the new one unmoved.
    const bool replaced_gone = error == ERROR_UNABLE_TO_MOVE_REPLACEMENT;
    if (found.kind == target_kind::regular && !replaced_gone)
        return false;
    return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

// Retried while another program holds the target for a moment. Windows tells no more of why
// a replace is refused than a refusal (no mount points or sticky folders there): refused
// after that, for any reason, so that the file is rewritten in place.
step move_into_place(const target& found)
{
    std::array<char, OUTPUT_PATH_SIZE> to{};
    std::array<char, OUTPUT_PATH_SIZE> from{};
    if (!full_path(found.path.data(), to) || !full_path(hidden.data(), from))
        return step::refused;
    for (int attempt = 0; attempt < REPLACE_ATTEMPTS; ++attempt) {
        if (moved(found, to.data(), from.data()))
            return step::done;
        const DWORD error = GetLastError();
        if (error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED)
            break;
        Sleep(REPLACE_PAUSE_MS);
    }
    return step::refused;
}

} // namespace

step replace_open(const target& found)
{
    const unsigned long seed = GetTickCount() ^ (GetCurrentProcessId() << 12U);
    for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
        if (!hidden_path(found, seed + SALT_STRIDE * static_cast<unsigned long>(attempt)))
            return step::refused;
        new_file = _open(hidden.data(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
            _S_IREAD | _S_IWRITE);
        named = new_file >= 0;
        if (named)
            return step::done;
        if (errno != EEXIST)
            return creation_refused(errno) ? step::refused : step::failed;
    }
    return step::failed;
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
