#!/bin/sh
# SPDX-FileCopyrightText: 2026 the nandprep developers
# SPDX-License-Identifier: MIT
# Writes demo.img (or the file named), the 1000-byte boot image of nandprep's quick start:
# the magic "TARV", eleven made-up header bytes with a zero block count in bytes 10 and 11,
# then 984 bytes of a repeated line of text as the program, easy to find in a hex dump.
set -eu
out=${1:-"$(dirname "$0")/demo.img"}
{
    printf 'TARV\001\002\003\004\005\006\000\000\007\010\011\012'
    yes 'nandprep demo program body.' | head -c 984
} >"$out"
