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

bool write_by_the_way(std::span<const std::uint8_t> image)
{
    switch (chosen) {
    case way::direct:
        return direct_write(found, image);
    case way::replace: {
        const step replaced = replace_write(found, image);
        if (replaced != step::refused || found.kind != target_kind::regular)
            return replaced == step::done;
        chosen = way::rewrite; // the rename was refused, and the new file removed
        return rewrite_write(found, image);
    }
    case way::rewrite:
        return rewrite_write(found, image);
    case way::none:
        break;
    }
    return false;
}

} // namespace

bool open_output(const char* path)
{
    block_write_signals();
    if (!find_target(path, found))
        return false;
    if (found.kind == target_kind::direct) {
        chosen = way::direct;
        return true;
    }
    hold_ending_signals();
    const step made = replace_open(found);
    if (made == step::done)
        chosen = way::replace;
    else if (made == step::refused && found.kind == target_kind::regular)
        chosen = way::rewrite;
    else
        release_ending_signals();
    return chosen != way::none;
}

bool write_output(std::span<const std::uint8_t> image)
{
    if (!write_by_the_way(image))
        return false;
    release_ending_signals();
    return true;
}

void abandon_output()
{
    if (chosen == way::replace)
        replace_abandon(found);
    release_ending_signals();
}
