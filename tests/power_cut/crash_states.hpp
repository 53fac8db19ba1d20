// SPDX-FileCopyrightText: 2026 the nandprep developers
// SPDX-License-Identifier: MIT
// The states a disk may hold after a power cut, from the log of what it was given: every
// write before a flush is on it; of the writes since (an epoch, which the cut splits), any
// subset may be, whatever their order. The disk before the run, at each flush, and within
// each epoch every prefix, every write left out alone and a seeded sample of subsets (every
// subset of a short epoch).
#ifndef NANDPREP_TESTS_POWER_CUT_CRASH_STATES_HPP
#define NANDPREP_TESTS_POWER_CUT_CRASH_STATES_HPP

#include "tests/power_cut/block_recorder.hpp"

#include <cstdint>
#include <string>
#include <vector>

struct crash_state {
    std::string name; // "epoch 3: its first 2 of 7 writes"; the same for the same log and seed
    std::size_t epoch = 0; // 0 before the run; k for the writes after the k-th flush
    std::vector<std::size_t> writes; // indices into the log of the writes it holds, in order
    // What the disk may still hold after the run has exited: at its last flush or after it.
    bool after_exit = false;
    // Judged whatever the share: the disk before the run and at its last flush.
    bool always = false;
};

// `sampled` subsets of each epoch's writes at random (by `seed`); an epoch with no more than
// that many subsets has each of them.
std::vector<crash_state> crash_states(const std::vector<disk_event>& log, std::uint64_t seed, std::size_t sampled);

// The disk a state stands for: `before`, then the writes it holds, in the order received.
disk_image disk_in(const disk_image& before, const std::vector<disk_event>& log, const crash_state& state);

// "writes 4 to 9 of 12 (the writes of epochs 1 and 2), then 11 and 12 of epoch 3: 4096
// bytes at 16793600, ...": what a failure shows of the state.
std::string writes_held(const std::vector<disk_event>& log, const crash_state& state);

// Which states a run judges: "all", or K/M, a state taken where a hash of `salt` and its
// name, modulo M, is below K.
struct state_share {
    std::size_t taken = 1;
    std::size_t whole = 1;
    std::string salt;
};

// From "all" or "K/M"; false for anything else.
bool parse_share(const std::string& text, state_share& share);
bool in_share(const state_share& share, const std::string& name);
std::string share_text(const state_share& share);

#endif
