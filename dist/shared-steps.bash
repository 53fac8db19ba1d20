# SPDX-FileCopyrightText: 2026 the nandprep developers
# SPDX-License-Identifier: MIT
# Sourced by the dist scripts, and by CI: the steps they share.

# project_version: the version project(nandprep VERSION ...) sets in the CMakeLists.txt on
# standard input, the one place it is written.
project_version() {
    sed -n 's/^project(nandprep VERSION \([0-9.]*\).*/\1/p'
}

# check_needs SCRIPT COMMAND:PACKAGE...: where a command is missing, ends the script, naming
# the packages that bring them and the apt-get install line.
check_needs() {
    local script=$1 need missing=() packages
    shift
    for need in "$@"; do
        command -v "${need%%:*}" >/dev/null 2>&1 || missing+=("${need#*:}")
    done
    ((${#missing[@]})) || return 0
    packages=$(printf '%s\n' "${missing[@]}" | LC_ALL=C sort -u | paste -sd ' ')
    printf '%s: missing %s: install them with\n    apt-get install %s\n' "$script" "$packages" "$packages" >&2
    exit 1
}

# put_in_folder FILE FOLDER: FILE copied into FOLDER under its own name, through a new file
# beside it that is renamed over that name, so that a file made by an earlier run is replaced
# whole and a link planted there is replaced, never written through. The new file is made by
# the one open that writes it, which fails on any name already there, a link included
# (O_EXCL): another user who may write FOLDER can swap names in it, but never has a file of
# theirs, or one a link of theirs leads to, written or its mode changed. Its mode is what the
# umask gives a new file.
put_in_folder() {
    local partial
    partial=$(mktemp -u "$2/.nandprep-partial.XXXXXX")
    if dd if="$1" of="$partial" conv=excl status=none && mv -fT -- "$partial" "$2/${1##*/}"; then
        return 0
    fi
    rm -f -- "$partial"
    return 1
}
