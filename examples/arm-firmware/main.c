// SPDX-FileCopyrightText: 2026 the nandprep developers
// SPDX-License-Identifier: MIT
// The program: it walks a table for ever. The table makes the image longer than one
// 512-byte block, so that nandprep inserts the chain loader that loads the rest.
#include <stdint.h>

#define STEPS 128 // a power of two: no division, which would need libgcc

static const uint32_t steps[STEPS] = {
#define FOUR(n) (n), (n) + 1, (n) + 2, (n) + 3
#define SIXTEEN(n) FOUR(n), FOUR((n) + 4), FOUR((n) + 8), FOUR((n) + 12)
    SIXTEEN(1), SIXTEEN(17), SIXTEEN(33), SIXTEEN(49),
    SIXTEEN(65), SIXTEEN(81), SIXTEEN(97), SIXTEEN(113),
};

static volatile uint32_t position;

void start(void);

__attribute__((noreturn)) void start(void)
{
    for (;;)
        position = steps[position & (STEPS - 1)];
}
