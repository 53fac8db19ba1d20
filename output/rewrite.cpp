// SPDX-FileCopyrightText: 2026 the nandprep developers
// SPDX-License-Identifier: MIT
// Rewriting in place, where the system refuses the replace, never leaving the file worse than
// it was: locked, checked to be the file judged, its room reserved and its old bytes kept
// before a byte changes; the new bytes written over them and synced, and only then the file
// cut to the new length. A failure puts the old file back, every byte and its length,
// wherever what was kept allows it.
#include "output/file.hpp"
#include "output/ways.hpp"

#include "image/boot_image.hpp"

#include <algorithm>

namespace {

// The old file's first bytes: the whole of it up to the longest image the tool writes, so
// always every byte a rewrite changes before its cut.
std::array<std::uint8_t, CONVERTED_IMAGE_LIMIT> old_bytes;

struct in_place {
    const target* judged = nullptr;
    int descriptor = -1;
    std::size_t old_length = 0;
    std::span<const std::uint8_t> kept; // the old file's first bytes; none if unreadable
};

in_place file; // one run rewrites one file

// Synced, with the set-id bits set again that each write or cut of a user's own file clears.
bool settled(int at)
{
    return keep_set_id_bits(at, *file.judged) && sync_file(at);
}

// Before the cut only the bytes written over come back, and the old length; after it the
// whole old file, where all of it was kept. Where that cannot be (a file size limit below the
// old length, a disk that filled since the cut), the file stays, or is made again, exactly
// the new image: never a mix of the two.
void put_back(std::span<const std::uint8_t> image, bool was_cut)
{
    const int at = file.descriptor;
    if (!was_cut) {
        const std::size_t overwritten = std::min(file.old_length, image.size());
        if (file.kept.size() >= overwritten && write_at(at, file.kept.first(overwritten), 0) && cut(at, file.old_length))
            settled(at);
        return;
    }
    if (file.kept.size() != file.old_length)
        return; // cut, with no way back: exactly the new image stays
    if (write_at(at, file.kept, 0) && settled(at))
        return;
    if (write_at(at, image, 0) && cut(at, image.size())) // the old file came back only in part
        settled(at);
}

// Every new byte synced before the cut, so that no state between holds less than the image.
bool written_over(std::span<const std::uint8_t> image, bool& was_cut)
{
    if (!write_at(file.descriptor, image, 0) || !settled(file.descriptor))
        return false;
    if (file.old_length <= image.size())
        return true;
    was_cut = cut(file.descriptor, image.size());
    return was_cut && settled(file.descriptor);
}

bool ready(const target& found, bool readable, std::size_t length)
{
    // Exclusive: two runs rewriting one file never interleave their bytes.
    if (!lock_whole(file.descriptor) || !still_judged(file.descriptor, found, &file.old_length)
        || !reserve(file.descriptor, length))
        return false;
    const auto kept = std::span(old_bytes).first(readable ? std::min(file.old_length, old_bytes.size()) : 0);
    file.kept = kept;
    return read_at(file.descriptor, kept, 0);
}

} // namespace

bool rewrite_open(const target& found, std::size_t length)
{
    if (!within_file_size_limit(length))
        return false;
    bool readable = false;
    file.judged = &found;
    file.descriptor = open_in_place(found, readable);
    if (file.descriptor < 0)
        return false;
    if (ready(found, readable, length))
        return true;
    close_file(file.descriptor);
    return false;
}

bool rewrite_write(std::span<const std::uint8_t> image)
{
    bool was_cut = false;
    const bool written = written_over(image, was_cut);
    if (!written)
        put_back(image, was_cut);
    return close_file(file.descriptor) && written;
}
