// SPDX-FileCopyrightText: 2026 the nandprep developers
// SPDX-License-Identifier: MIT
#include "output/output.hpp"
#include "output/ways.hpp"

#include "output/capabilities.hpp"

#include <signal.h>

#if NANDPREP_HAVE_RT_SIGPROCMASK
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <iterator>
#include <numeric>
#endif

namespace {

// Blocked for the whole run: a file size limit or a reader gone away then fails the write
// (EFBIG, EPIPE) instead of ending the process.
constexpr int WRITE_SIGNALS[] = {SIGXFSZ, SIGPIPE};
// Every signal that can be caught and ends the process by default, the real-time ones too.
// Those a fault raises are among them: sent by another process they wait like the rest,
// while a real fault ends the run all the same, blocked or not.
constexpr int ENDING_SIGNALS[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM,
    SIGVTALRM, SIGPROF, SIGIO, SIGXCPU, SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGSEGV, SIGSYS, SIGTRAP,
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGEMT
    SIGEMT,
#endif
};

#if NANDPREP_HAVE_RT_SIGPROCMASK
// The C library keeps the first two real-time signals for itself and leaves them out of any
// mask it is given, yet sent by another process they end a program that never uses them: the
// kernel's own call holds them too. Its mask has a bit for each signal from 1 to 64.
using signal_mask = std::uint64_t;
constexpr int LAST_SIGNAL = 64;
constexpr int FIRST_REALTIME_SIGNAL = 32;

constexpr signal_mask bit(int signal)
{
    return signal_mask{1} << (signal - 1);
}

signal_mask ending_signals()
{
    signal_mask set = std::accumulate(std::begin(ENDING_SIGNALS), std::end(ENDING_SIGNALS), signal_mask{0},
        [](signal_mask so_far, int signal) { return so_far | bit(signal); });
    for (int signal = FIRST_REALTIME_SIGNAL; signal <= LAST_SIGNAL; ++signal)
        set |= bit(signal);
    return set;
}

bool change_mask(int how, const signal_mask* set, signal_mask* old)
{
    return syscall(SYS_rt_sigprocmask, how, set, old, sizeof(signal_mask)) == 0;
}
#else
using signal_mask = sigset_t;

signal_mask ending_signals()
{
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : ENDING_SIGNALS)
        sigaddset(&set, signal);
#if NANDPREP_HAVE_REALTIME_SIGNALS
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal)
        sigaddset(&set, signal);
#endif
    return set;
}

bool change_mask(int how, const signal_mask* set, signal_mask* old)
{
    return sigprocmask(how, set, old) == 0;
}
#endif

signal_mask before_holding; // the mask the run was started with, write signals added
bool holding = false;

} // namespace

void block_write_signals()
{
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : WRITE_SIGNALS)
        sigaddset(&set, signal);
    sigprocmask(SIG_BLOCK, &set, nullptr);
}

void hold_ending_signals()
{
    const signal_mask set = ending_signals();
    holding = change_mask(SIG_BLOCK, &set, &before_holding);
}

// What arrived meanwhile is delivered here and ends the run; a signal its caller had
// blocked stays blocked.
void release_ending_signals()
{
    if (holding)
        change_mask(SIG_SETMASK, &before_holding, nullptr);
    holding = false;
}
