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

# check_options USAGE HELP TAKING ARGUMENT...: --help or -h anywhere prints USAGE and HELP on
# standard output and ends the script with status 0. Any other argument that begins with
# '-' ends it with USAGE on standard error, status 2, before anything is made: but the
# options TAKING names (each with '|' around it, as "|--gpg|") and the value after each.
check_options() {
    local usage=$1 help=$2 taking=$3 argument value_next=0
    shift 3
    for argument; do
        if [ "$argument" = --help ] || [ "$argument" = -h ]; then
            printf '%s\n%s\n' "$usage" "$help"
            exit 0
        fi
    done
    for argument; do
        if ((value_next)); then
            value_next=0
        elif [[ $taking == *"|$argument|"* ]]; then
            value_next=1
        elif [[ $argument == -* ]]; then
            printf '%s\n' "$usage" >&2
            exit 2
        fi
    done
}

# canonical_folder VARIABLE FOLDER: VARIABLE set to the absolute path of FOLDER, which is
# there, without '.', '..' or links, a trailing newline of its name kept (which $(...) alone
# would drop).
canonical_folder() {
    local path
    path=$(CDPATH='' cd -- "$2" && pwd -P && echo .) || return 1
    printf -v "$1" '%s' "${path%$'\n'.}"
}

# plain_git ARGUMENT...: git with none of the caller's settings that change what it writes:
# no user's or system's configuration or attributes, none given through the environment, and
# those of the repository's own configuration that change an archive's or a checkout's bytes
# set to git's defaults, the archive's modes to 644 and 755. The folders the caller trusts
# though others own them (safe.directory, read only from those two) stay trusted.
plain_git() {
    local trusted=() folder
    while IFS= read -r folder; do
        trusted+=(-c "safe.directory=$folder")
    done < <(git config --system --get-all safe.directory 2>/dev/null || true
        git config --global --get-all safe.directory 2>/dev/null || true)
    env -u GIT_DIR -u GIT_WORK_TREE -u GIT_COMMON_DIR -u GIT_INDEX_FILE -u GIT_OBJECT_DIRECTORY \
        -u GIT_ALTERNATE_OBJECT_DIRECTORIES -u GIT_CONFIG -u GIT_CONFIG_PARAMETERS -u GIT_CONFIG_COUNT \
        -u GIT_CONFIG_SYSTEM -u GIT_ATTR_SOURCE GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 GIT_ATTR_NOSYSTEM=1 \
        git "${trusted[@]}" -c core.autocrlf=false -c core.eol=lf -c core.attributesFile=/dev/null \
        -c core.symlinks=true -c tar.umask=0022 "$@"
}
