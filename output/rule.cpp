// SPDX-FileCopyrightText: 2026 the nandprep developers
// SPDX-License-Identifier: MIT
// Which way the output goes: replaced by rename wherever the system allows it, rewritten in
// place where it refuses a step of that, written directly when it is no regular file.
#include "output/output.hpp"

#include "output/ways.hpp"

namespace {

enum class way { none, replace, rewrite, direct };

target found; // one run has one output
way chosen = way::none;

// A step the system refuses for a regular file is taken in place instead.
bool falls_back(step taken)
{
    return taken == step::refused && found.kind == target_kind::regular;
}

// The lock is taken before the ending signals are held: a run waiting for another's rewrite
// can still be stopped, and then has changed nothing.
bool rewritten(std::span<const std::uint8_t> image)
{
    chosen = way::rewrite;
    if (!rewrite_open(found, image.size()))
        return false;
    hold_ending_signals();
    return rewrite_write(image);
}

bool replaced(std::span<const std::uint8_t> image)
{
    const step placed = replace_write(found, image);
    if (!falls_back(placed))
        return placed == step::done;
    release_ending_signals(); // the new file is gone, the old one as it was
    return rewritten(image);
}

bool write_chosen_way(std::span<const std::uint8_t> image)
{
    switch (chosen) {
    case way::direct:
        return direct_write(found, image);
    case way::replace:
        return replaced(image);
    case way::rewrite:
        return rewritten(image);
    case way::none:
        break;
    }
    return false;
}

} // namespace

bool open_output(const char* path)
{
    if (!find_target(path, found))
        return false;
    if (found.kind == target_kind::special) {
        chosen = way::direct;
        return true;
    }
    hold_ending_signals();
    const step made = replace_open(found);
    if (made == step::done) {
        chosen = way::replace;
        return true;
    }
    release_ending_signals();
    if (falls_back(made))
        chosen = way::rewrite;
    return chosen != way::none;
}

bool write_output(std::span<const std::uint8_t> image)
{
    const bool written = write_chosen_way(image);
    if (written)
        release_ending_signals();
    return written;
}

// The new file goes before the held signals may end the run; after a direct write, which
// holds none, the release does nothing.
void abandon_output()
{
    if (chosen == way::replace)
        replace_abandon(found);
    release_ending_signals();
}
