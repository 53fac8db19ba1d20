// SPDX-FileCopyrightText: 2026 the nandprep developers
// SPDX-License-Identifier: MIT
#include "tool/output_file.hpp"

#include "tool/output_file_host.hpp"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>
#include <cstring>

namespace {

// Names tried for the new file before giving up: each is taken only if it does not exist.
constexpr int NAME_ATTEMPTS = 100;
// A virus scanner or an indexer may hold the target open for a moment.
constexpr int REPLACE_ATTEMPTS = 10;
constexpr DWORD REPLACE_PAUSE_MS = 50;

// Offset of the name after the folder or drive part of path.
std::size_t name_offset(const char* path)
{
    std::size_t offset = 0;
    for (std::size_t at = 0; path[at] != '\0'; ++at) {
        if (path[at] == '/' || path[at] == '\\' || path[at] == ':')
            offset = at + 1;
    }
    return offset;
}

// The new file, hidden beside the target as .NAME.XXXXXX; _O_EXCL makes sure that no other
// run, and no file left by one, is ever written or removed as this run's own.
int create_temporary(output_file& output)
{
    const char* target = output.target.data();
    const std::size_t name_at = name_offset(target);
    if (target[name_at] == '\0')
        return -1; // no name: "" or a folder's path
    const unsigned long seed = GetTickCount() ^ (GetCurrentProcessId() << 12U);
    for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
        const unsigned long suffix = (seed + 7919UL * static_cast<unsigned long>(attempt)) & 0xFFFFFFUL;
        const int length = std::snprintf(output.temporary.data(), output.temporary.size(),
            "%.*s.%.200s.%06lx", static_cast<int>(name_at), target, target + name_at, suffix);
        if (length < 0 || static_cast<std::size_t>(length) >= output.temporary.size())
            return -1;
        const int descriptor = _open(output.temporary.data(),
            _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
        if (descriptor >= 0 || errno != EEXIST)
            return descriptor;
    }
    return -1;
}

// A device such as NUL or CON is written directly: only a disk file is replaced.
bool is_disk_file(int descriptor)
{
    return GetFileType(reinterpret_cast<HANDLE>(_get_osfhandle(descriptor))) == FILE_TYPE_DISK;
}

bool attach_stream(int descriptor, output_file& output)
{
    output.stream = _fdopen(descriptor, "wb");
    if (output.stream != nullptr)
        return true;
    _close(descriptor);
    return false;
}

} // namespace

// ReplaceFile keeps the replaced file's attributes and access rights. It is given full
// paths: wine's fails on a bare file name.
bool move_into_place(const output_file& output)
{
    std::array<char, OUTPUT_PATH_SIZE> target{};
    std::array<char, OUTPUT_PATH_SIZE> temporary{};
    const auto size = static_cast<DWORD>(OUTPUT_PATH_SIZE);
    const DWORD target_length = GetFullPathNameA(output.target.data(), size, target.data(), nullptr);
    const DWORD temporary_length = GetFullPathNameA(output.temporary.data(), size, temporary.data(), nullptr);
    if (target_length == 0 || target_length >= size || temporary_length == 0 || temporary_length >= size)
        return false;
    for (int attempt = 0; attempt < REPLACE_ATTEMPTS; ++attempt) {
        const bool moved = output.kind == output_kind::replacement
            ? ReplaceFileA(target.data(), temporary.data(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS,
                  nullptr, nullptr) != 0
            : MoveFileExA(temporary.data(), target.data(),
                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
        const DWORD error = GetLastError();
        if (moved || (error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED))
            return moved;
        Sleep(REPLACE_PAUSE_MS);
    }
    return false;
}

// Opened without _O_CREAT or _O_TRUNC, only to learn what the output is and whether this
// run may write it: the refusals of a folder or a read-only file come from here.
bool open_output(const char* path, output_file& output)
{
    const int probe = _open(path, _O_WRONLY | _O_BINARY | _O_NOINHERIT);
    if (probe < 0 && errno != ENOENT)
        return false;
    if (probe >= 0 && !is_disk_file(probe)) {
        output.kind = output_kind::direct;
        return attach_stream(probe, output);
    }
    const std::size_t length = std::strlen(path);
    if (length >= output.target.size()) {
        if (probe >= 0)
            _close(probe);
        return false;
    }
    std::memcpy(output.target.data(), path, length + 1);
    const int descriptor = create_temporary(output);
    if (descriptor < 0 && probe >= 0 && errno == EACCES) {
        // The run may write the file but not its folder: emptied and written where it is.
        output.kind = output_kind::rewrite;
        if (_chsize(probe, 0) == 0)
            return attach_stream(probe, output);
        _close(probe);
        return false;
    }
    if (probe >= 0)
        _close(probe); // nothing was written through it
    if (descriptor < 0)
        return false;
    output.kind = probe >= 0 ? output_kind::replacement : output_kind::creation;
    if (attach_stream(descriptor, output))
        return true;
    std::remove(output.temporary.data());
    return false;
}

bool sync_to_disk(std::FILE* stream)
{
    return _commit(_fileno(stream)) == 0;
}

void close_emptied(std::FILE* stream)
{
    const int descriptor = _dup(_fileno(stream));
    std::fclose(stream);
    (void)_chsize(descriptor, 0);
    _close(descriptor);
}

// Ctrl-C is not held on Windows: there is nothing to let through.
void release_ending_signals() {}
