// SPDX-FileCopyrightText: 2026 the nandprep developers
// SPDX-License-Identifier: MIT
#include "output/ways.hpp"

#include "output/capabilities.hpp"

#include <signal.h>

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

sigset_t before_holding; // the mask the run was started with, write signals added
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
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : ENDING_SIGNALS)
        sigaddset(&set, signal);
#if NANDPREP_HAVE_REALTIME_SIGNALS
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal)
        sigaddset(&set, signal);
#endif
    holding = sigprocmask(SIG_BLOCK, &set, &before_holding) == 0;
}

// What arrived meanwhile is delivered here and ends the run; a signal its caller had
// blocked stays blocked.
void release_ending_signals()
{
    if (holding)
        sigprocmask(SIG_SETMASK, &before_holding, nullptr);
    holding = false;
}
