// SPDX-FileCopyrightText: 2026 the nandprep developers
// SPDX-License-Identifier: MIT
#include "output/file.hpp"

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace {

// _write and _read take an unsigned int count.
constexpr std::size_t LARGEST_CALL = INT_MAX;

// One call's worth of bytes at a time until all are done: call(data, count) is _write or
// _read at the descriptor's position.
template <class Byte, class Call>
bool whole(std::span<Byte> bytes, Call call)
{
    while (!bytes.empty()) {
        const int done = call(bytes.data(), static_cast<unsigned int>(std::min(bytes.size(), LARGEST_CALL)));
        if (done <= 0)
            return false;
        bytes = bytes.subspan(static_cast<std::size_t>(done));
    }
    return true;
}

bool seek(int descriptor, std::size_t at)
{
    return _lseeki64(descriptor, static_cast<long long>(at), SEEK_SET) == static_cast<long long>(at);
}

HANDLE handle_of(int descriptor)
{
    return reinterpret_cast<HANDLE>(_get_osfhandle(descriptor));
}

} // namespace

// The C runtime keeps descriptors 0 to 2 for the standard streams, open or not.
int above_standard_streams(int descriptor)
{
    return descriptor;
}

bool write_at(int descriptor, std::span<const std::uint8_t> bytes, std::size_t at)
{
    return seek(descriptor, at) && write_here(descriptor, bytes);
}

bool read_at(int descriptor, std::span<std::uint8_t> bytes, std::size_t at)
{
    return seek(descriptor, at)
        && whole(bytes, [=](std::uint8_t* data, unsigned int count) { return _read(descriptor, data, count); });
}

bool write_here(int descriptor, std::span<const std::uint8_t> bytes)
{
    return whole(bytes, [=](const std::uint8_t* data, unsigned int count) { return _write(descriptor, data, count); });
}

bool sync_file(int descriptor)
{
    return _commit(descriptor) == 0;
}

bool cut(int descriptor, std::size_t length)
{
    return _chsize_s(descriptor, static_cast<long long>(length)) == 0;
}

bool close_file(int descriptor)
{
    return _close(descriptor) == 0;
}

// Windows has no file size limit.
bool within_file_size_limit(std::size_t)
{
    return true;
}

// _open follows an NTFS link; still_judged then tells whether it reached the file judged.
int open_in_place(const target& found, bool& readable)
{
    int descriptor = _open(found.path.data(), _O_RDWR | _O_BINARY | _O_NOINHERIT);
    readable = descriptor >= 0;
    if (descriptor < 0 && errno == EACCES)
        descriptor = _open(found.path.data(), _O_WRONLY | _O_BINARY | _O_NOINHERIT);
    return descriptor;
}

// The whole file, for as long as the run keeps it open; LockFileEx waits for another's lock.
bool lock_whole(int descriptor)
{
    OVERLAPPED from_the_start{};
    return LockFileEx(handle_of(descriptor), LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &from_the_start) != 0;
}

// The volume and the file index tell a file apart, as a device and an inode do on POSIX.
bool still_judged(int descriptor, const target& found, std::size_t* length)
{
    BY_HANDLE_FILE_INFORMATION now{};
    const long long size = _filelengthi64(descriptor);
    if (size < 0 || GetFileInformationByHandle(handle_of(descriptor), &now) == 0
        || now.dwVolumeSerialNumber != found.identity.dwVolumeSerialNumber
        || now.nFileIndexHigh != found.identity.nFileIndexHigh || now.nFileIndexLow != found.identity.nFileIndexLow)
        return false;
    if (length != nullptr)
        *length = static_cast<std::size_t>(size);
    return true;
}

// The allocation grows without the end of the file moving; a smaller allocation than the
// file would cut it, so only a longer image asks. A filesystem that cannot is written
// unreserved, the old bytes kept.
bool reserve(int descriptor, std::size_t length)
{
    const long long size = _filelengthi64(descriptor);
    if (size < 0)
        return false;
    if (length <= static_cast<std::size_t>(size))
        return true;
    FILE_ALLOCATION_INFO room{};
    room.AllocationSize.QuadPart = static_cast<LONGLONG>(length);
    if (SetFileInformationByHandle(handle_of(descriptor), FileAllocationInfo, &room, sizeof room) != 0)
        return true;
    const DWORD error = GetLastError(); // these: a filesystem that cannot reserve
    return error == ERROR_INVALID_FUNCTION || error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_PARAMETER;
}

// Windows files have no set-id bits.
bool keep_set_id_bits(int, const target&)
{
    return true;
}

// The C runtime's _open maps Windows's refusals to these few.
bool creation_refused(int error)
{
    return error == EACCES || error == ENOSPC || error == ENAMETOOLONG || error == EROFS;
}

// Windows tells no more of why a replace is refused than that it is (there are no mount
// points or sticky folders to tell): every refusal is one.
bool rename_refused(int)
{
    return true;
}
