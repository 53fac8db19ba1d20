/* SPDX-FileCopyrightText: 2026 the nandprep developers */
/* SPDX-License-Identifier: MIT */
/* The header first, at byte 0 of the image, then the code and its constants. */
ENTRY(start)
SECTIONS
{
    . = 0;
    .nand_header : { KEEP(*(.nand_header)) }
    .text : { *(.text*) *(.rodata*) }
    .bss (NOLOAD) : { *(.bss*) *(COMMON) }
    /DISCARD/ : { *(.ARM.exidx*) *(.ARM.attributes) *(.comment) }
}
