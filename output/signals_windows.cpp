// SPDX-FileCopyrightText: 2026 the nandprep developers
// SPDX-License-Identifier: MIT
// Windows has no signals to hold: Ctrl-C ends the run at once, which can leave the hidden new
// file, never a half image in the output's place.
#include "output/ways.hpp"

void block_write_signals() {}
void hold_ending_signals() {}
void release_ending_signals() {}
