// SPDX-FileCopyrightText: 2026 the nandprep developers
// SPDX-License-Identifier: MIT
// Windows raises nothing for a pipe without a reader or a size limit; what ends a console
// program is Ctrl-C and Ctrl-Break, which wait as signals do on POSIX and then end the run.
// Closing the console window or logging off ends it at once, as Windows allows no wait there.
#include "output/output.hpp"
#include "output/ways.hpp"

#include <atomic>

namespace {

std::atomic<bool> pressed{false}; // the console calls its handlers on a thread of its own
bool holding = false;

BOOL WINAPI note(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT)
        return FALSE;
    pressed = true;
    return TRUE;
}

} // namespace

void block_write_signals() {}

void hold_ending_signals()
{
    holding = SetConsoleCtrlHandler(note, TRUE) != 0;
}

void release_ending_signals()
{
    if (!holding)
        return;
    SetConsoleCtrlHandler(note, FALSE);
    holding = false;
    if (pressed)
        ExitProcess(STATUS_CONTROL_C_EXIT);
}
