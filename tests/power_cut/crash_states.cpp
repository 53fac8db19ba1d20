// SPDX-FileCopyrightText: 2026 the nandprep developers
// SPDX-License-Identifier: MIT
#include "tests/power_cut/crash_states.hpp"

#include <algorithm>
#include <random>
#include <map>

namespace {

// The writes of each epoch, by their index in the log; and whether the last one was closed
// by a flush.
struct epochs {
    std::vector<std::vector<std::size_t>> writes;
    bool last_closed = false;
};

epochs epochs_of(const std::vector<disk_event>& log)
{
    epochs found;
    found.writes.emplace_back();
    for (std::size_t at = 0; at < log.size(); ++at) {
        if (log[at].flush)
            found.writes.emplace_back();
        else
            found.writes.back().push_back(at);
    }
    // A log that ends in a flush leaves an empty epoch after it: nothing may be lost there.
    found.last_closed = found.writes.back().empty();
    if (found.last_closed)
        found.writes.pop_back();
    return found;
}

// The states so far, by the writes they hold, so that none is judged twice: a state met
// again keeps its first name and takes the checks of both.
struct state_list {
    std::vector<crash_state> states;
    std::map<std::vector<std::size_t>, std::size_t> held;

    void add(crash_state state)
    {
        const auto [found, added] = held.try_emplace(state.writes, states.size());
        if (added) {
            states.push_back(std::move(state));
            return;
        }
        states[found->second].after_exit = states[found->second].after_exit || state.after_exit;
        states[found->second].always = states[found->second].always || state.always;
    }
};

std::string epoch_name(std::size_t epoch)
{
    return "epoch " + std::to_string(epoch);
}

// The writes of the epochs before `epoch`, all of which are on the disk at its start.
std::vector<std::size_t> before_epoch(const epochs& all, std::size_t epoch)
{
    std::vector<std::size_t> writes;
    for (std::size_t earlier = 1; earlier < epoch; ++earlier)
        writes.insert(writes.end(), all.writes[earlier - 1].begin(), all.writes[earlier - 1].end());
    return writes;
}

crash_state with_subset(const epochs& all, std::size_t epoch, const std::vector<bool>& kept, std::string name,
    bool after_exit)
{
    crash_state state{epoch_name(epoch) + ": " + std::move(name), epoch, before_epoch(all, epoch), after_exit};
    const std::vector<std::size_t>& own = all.writes[epoch - 1];
    for (std::size_t at = 0; at < own.size(); ++at) {
        if (kept[at])
            state.writes.push_back(own[at]);
    }
    return state;
}

std::string numbers(const std::vector<bool>& kept)
{
    std::string text;
    for (std::size_t at = 0; at < kept.size(); ++at) {
        if (kept[at])
            text += (text.empty() ? "" : ", ") + std::to_string(at + 1);
    }
    return text.empty() ? "none" : text;
}

void every_subset(state_list& list, const epochs& all, std::size_t epoch, bool after_exit)
{
    const std::size_t count = all.writes[epoch - 1].size();
    for (std::size_t mask = 0; mask < (std::size_t{1} << count); ++mask) {
        std::vector<bool> kept(count);
        for (std::size_t at = 0; at < count; ++at)
            kept[at] = ((mask >> at) & 1U) != 0;
        list.add(with_subset(all, epoch, kept, "its writes " + numbers(kept) + " of " + std::to_string(count), after_exit));
    }
}

void chosen_subsets(state_list& list, const epochs& all, std::size_t epoch, bool after_exit, std::size_t sampled,
    std::mt19937_64& random)
{
    const std::size_t count = all.writes[epoch - 1].size();
    const std::string of = " of " + std::to_string(count);
    for (std::size_t first = 0; first <= count; ++first) {
        std::vector<bool> kept(count);
        std::fill(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(first), true);
        list.add(with_subset(all, epoch, kept, "its first " + std::to_string(first) + of + " writes", after_exit));
    }
    for (std::size_t left_out = 0; left_out < count; ++left_out) {
        std::vector<bool> kept(count, true);
        kept[left_out] = false;
        list.add(with_subset(all, epoch, kept, "all" + of + " writes but its " + std::to_string(left_out + 1),
            after_exit));
    }
    std::bernoulli_distribution coin(0.5);
    for (std::size_t sample = 0; sample < sampled; ++sample) {
        std::vector<bool> kept(count);
        for (std::size_t at = 0; at < count; ++at)
            kept[at] = coin(random);
        list.add(with_subset(all, epoch, kept, "sample " + std::to_string(sample + 1) + ", its writes " + numbers(kept)
            + of, after_exit));
    }
}

std::uint64_t fnv1a(const std::string& text)
{
    std::uint64_t hash = 14695981039346656037ULL;
    for (const char byte : text)
        hash = (hash ^ static_cast<std::uint8_t>(byte)) * 1099511628211ULL;
    return hash;
}

} // namespace

std::vector<crash_state> crash_states(const std::vector<disk_event>& log, std::uint64_t seed, std::size_t sampled)
{
    const epochs all = epochs_of(log);
    const std::size_t count = all.writes.size();
    state_list list;
    // Where no flush came at all, the disk before the run is also what may be left after it.
    const bool flushed = count > 1 || all.last_closed;
    list.add({"before the run", 0, {}, !flushed, true});
    std::mt19937_64 random(seed);
    for (std::size_t epoch = 1; epoch <= count; ++epoch) {
        const bool closed = epoch < count || all.last_closed;
        const bool last_flush = epoch == count && all.last_closed;
        if (closed) {
            crash_state at_flush = with_subset(all, epoch, std::vector<bool>(all.writes[epoch - 1].size(), true),
                "at its flush", last_flush || (!all.last_closed && epoch + 1 == count));
            at_flush.name = "at flush " + std::to_string(epoch);
            at_flush.always = at_flush.after_exit;
            list.add(std::move(at_flush));
        }
        // The writes after the last flush are still in flight when the run exits.
        const bool after_exit = !closed;
        const std::size_t writes = all.writes[epoch - 1].size();
        if (writes < 63 && (std::size_t{1} << writes) <= sampled + 2)
            every_subset(list, all, epoch, after_exit);
        else
            chosen_subsets(list, all, epoch, after_exit, sampled, random);
    }
    return list.states;
}

disk_image disk_in(const disk_image& before, const std::vector<disk_event>& log, const crash_state& state)
{
    disk_image disk = before;
    for (const std::size_t at : state.writes)
        write_to(disk, log[at].offset, log[at].bytes.data(), log[at].bytes.size());
    return disk;
}

std::string writes_held(const std::vector<disk_event>& log, const crash_state& state)
{
    // Numbered as the log's writes, from 1; flushes between them are not counted.
    std::vector<std::size_t> number(log.size());
    std::size_t writes = 0;
    for (std::size_t at = 0; at < log.size(); ++at)
        number[at] = log[at].flush ? 0 : ++writes;
    std::string text = std::to_string(state.writes.size()) + " of the run's " + std::to_string(writes) + " writes:";
    // Appended piece by piece: g++ 12 at -O3 warns falsely of an overlap in " " + a string.
    for (const std::size_t at : state.writes) {
        text.append(" ").append(std::to_string(number[at])).append(" (");
        text.append(std::to_string(log[at].bytes.size())).append(" bytes at ");
        text.append(std::to_string(log[at].offset)).append(")");
    }
    return text;
}

bool parse_share(const std::string& text, state_share& share)
{
    if (text == "all") {
        share.taken = share.whole = 1;
        return true;
    }
    const std::size_t slash = text.find('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 == text.size()
        || text.find_first_not_of("0123456789/") != std::string::npos || text.find('/', slash + 1) != std::string::npos)
        return false;
    share.taken = std::stoul(text.substr(0, slash));
    share.whole = std::stoul(text.substr(slash + 1));
    return share.taken > 0 && share.taken <= share.whole;
}

bool in_share(const state_share& share, const std::string& name)
{
    return share.taken == share.whole || fnv1a(share.salt + "\n" + name) % share.whole < share.taken;
}

std::string share_text(const state_share& share)
{
    if (share.taken == share.whole)
        return "all";
    return std::to_string(share.taken) + "/" + std::to_string(share.whole)
        + (share.salt.empty() ? "" : " chosen by " + share.salt);
}
