/* SPDX-FileCopyrightText: 2026 the nandprep developers */
/* SPDX-License-Identifier: MIT */
/* The image's 16-byte header, which firmware.ld puts first. nandprep checks the magic and
   sets the block count; the header data is the boot ROM's to read, copied as it is. */
    .section .nand_header, "a"
    .ascii "TARV"               /* the magic */
    .byte 0x01, 0x00            /* header data: this example's format version */
    .byte 0x00, 0x00, 0x00, 0x00
    .byte 0x00, 0x00            /* block count, high byte first: 0 until nandprep sets it */
    .byte 0x00, 0x00, 0x00, 0x00
