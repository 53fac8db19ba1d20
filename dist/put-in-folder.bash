# SPDX-FileCopyrightText: 2026 the nandprep developers
# SPDX-License-Identifier: MIT
# Sourced by the dist scripts. put_in_folder FILE FOLDER: FILE copied into FOLDER under its
# own name, through a new file beside it that is renamed over that name, so that a link
# planted there is replaced, never written through, and a file made by an earlier run is
# replaced whole. Its mode is what the umask gives a new file, not mktemp's 0600.
put_in_folder() {
    local partial
    partial=$(mktemp "$2/.nandprep-partial.XXXXXX")
    if cp -- "$1" "$partial" && chmod "$(printf '%o' $((0666 & ~$(umask))))" -- "$partial" &&
        mv -fT -- "$partial" "$2/${1##*/}"; then
        return 0
    fi
    rm -f -- "$partial"
    return 1
}
