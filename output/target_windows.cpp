// SPDX-FileCopyrightText: 2026 the nandprep developers
// SPDX-License-Identifier: MIT
// The target found without opening it for writing: a handle with no access tells a disk file
// from a device, and its attributes a folder or a read-only file. Links are not resolved.
#include "output/ways.hpp"

#include <fcntl.h>
#include <io.h>

#include <cstring>

namespace {

bool open_special(const char* path, target& found)
{
    found.descriptor = _open(path, _O_WRONLY | _O_BINARY | _O_NOINHERIT);
    found.kind = target_kind::special;
    return found.descriptor >= 0;
}

} // namespace

bool find_target(const char* path, target& found)
{
    const std::size_t length = std::strlen(path);
    if (length == 0 || length >= found.path.size())
        return false;
    std::memcpy(found.path.data(), path, length + 1);
    const HANDLE handle = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        found.kind = target_kind::missing;
        return GetLastError() == ERROR_FILE_NOT_FOUND;
    }
    const DWORD type = GetFileType(handle);
    const bool described = GetFileInformationByHandle(handle, &found.identity) != 0;
    CloseHandle(handle);
    if (type != FILE_TYPE_DISK) // NUL, CON, a pipe
        return open_special(path, found);
    constexpr DWORD UNWRITABLE = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY;
    found.kind = target_kind::regular;
    return described && (found.identity.dwFileAttributes & UNWRITABLE) == 0;
}
