# SPDX-FileCopyrightText: 2026 the nandprep developers
# SPDX-License-Identifier: MIT
# Sourced by .ci/run, and by .ci/gates-test: the run's frame (a scratch folder, a stage
# named at every failure, the table of where the time went) and the steps every stage takes.
# It stops at its first failure, as `set -Eeuo pipefail` has it.
jobs=$(nproc)
started=$SECONDS
current_stage="installing packages"
scratch=$(mktemp -d) # logs, fuzz corpora and artifacts: never in the clone
cleanups=()
trap 'printf "\n== FAILED: stage \"%s\" ended with status %d\n" "$current_stage" "$?"' ERR
trap 'stage_table; for cleanup in "${cleanups[@]}"; do eval "$cleanup"; done; rm -rf "$scratch"' EXIT

# The processor time of this shell and of every child it has waited for, in clock ticks.
cpu_ticks() {
    local stat fields
    stat=$(</proc/$$/stat)
    read -r -a fields <<<"${stat##*) }"
    echo $((fields[11] + fields[12] + fields[13] + fields[14]))
}
ticks_per_second=$(getconf CLK_TCK)
stage_rows=()
stage_began=$SECONDS
stage_ticks=$(cpu_ticks)
# Closes the stage that is running: its seconds, and the processor seconds it took.
stage_done() {
    local now=$SECONDS ticks
    ticks=$(cpu_ticks)
    stage_rows+=("$(printf '%6d %7d  %s' $((now - stage_began)) $(((ticks - stage_ticks) / ticks_per_second)) "$current_stage")")
    stage_began=$now
    stage_ticks=$ticks
}
stage_table() {
    stage_done
    printf '\n== where the time went (%d processors)\n%6s %7s  %s\n' "$jobs" seconds cpu-s stage
    printf '%s\n' "${stage_rows[@]}"
    printf '%6d %7s  in all\n' $((SECONDS - started)) ""
}

stage() {
    stage_done
    current_stage=$1
    printf '\n== %s (at %d s)\n' "$1" $((SECONDS - started))
}

install_packages() { # packages...
    local missing=() package
    for package in "$@"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed' ||
            missing+=("$package")
    done
    ((${#missing[@]})) || return 0
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
        "${missing[@]}" >"$scratch/apt.log" 2>&1 || { cat "$scratch/apt.log"; return 1; }
    apt-get clean
}

# Runs a command with its output put aside: on success shows its last `lines` lines, on
# failure all of it.
quietly() { # lines command...
    local lines=$1 status=0
    shift
    "$@" >"$scratch/step.log" 2>&1 || status=$?
    if ((status)); then cat "$scratch/step.log"; else tail -n "$lines" "$scratch/step.log"; fi
    return "$status"
}

# Runs a build's tests: every test it has must run and pass. A skipped test fails the run, as
# does a test that could not start; a suite left out at configure time is a configure error
# (NANDPREP_REQUIRE_ALL_SUITES, below), and --no-tests=error fails a filter that matches none.
# Twice as many at once as there are processors: the tests mostly wait, for strace, for the
# delays and locks they hold, for the programs they start.
run_tests() { # build-folder [ctest options...]
    local folder=$1
    shift
    quietly 1 ctest --test-dir "$folder" -j "$((2 * jobs))" --no-tests=error --output-on-failure "$@"
    if grep -E '\*\*\*Skipped|\(Skipped\)$|Not Run' "$scratch/step.log"; then
        echo "$folder: the tests above did not run"
        return 1
    fi
}

# The tests of what the tree gives a machine, whatever a build's flags: the CMake helper's
# rules, the dist scripts, configure's findings, the completions, the manual pages, the
# README's commands and recipe, the skip summary and the demo image, each run with this
# machine's CMake and tools. The README's suite runs them (the
# plain user's and the chroots' too, with other CMakes); another build of the same tree here
# would only run them again, and leaves them out, saying so.
export machine_tests='^(ImageHelper|RequireAllSuites|Dist|ConfigureFindsTheSteps|BashCompletions|DemoImageIsWhatItsScriptWrites|ManPageRenders|InfoManPageRenders|Readme|SkipSummary)'
build_tests() { # build-folder [more tests to leave out]
    local left_out=$machine_tests
    [ -z "${2:-}" ] || left_out+="|$2"
    echo "left out of this build's suite, as the README's runs them: $machine_tests"
    run_tests "$1" -E "$left_out"
}

build() { # folder [cmake options...]
    local folder=$1
    shift
    quietly 0 cmake -B "$folder" -DCMAKE_COMPILE_WARNING_AS_ERROR=ON -DNANDPREP_REQUIRE_ALL_SUITES=ON "$@"
    quietly 0 cmake --build "$folder" -j "$jobs"
}

# The cross builds' toolchains, the apt cache and wine's prefix take about 1.7 GB; a short
# disk fails the run unless NANDPREP_CI_SKIP_CROSS=1 allows the cross stages to be left out.
cross_room() {
    local path free_kb short=""
    for path in . /usr /var/cache/apt/archives "${TMPDIR:-/tmp}"; do
        free_kb=$(df -Pk "$path" | awk 'NR == 2 { print $4 }')
        if [ "$free_kb" -lt $((3 * 1024 * 1024)) ]; then
            short+=" $path: $((free_kb / 1024)) MB free, 3072 MB wanted;"
        fi
    done
    [ -z "$short" ] && return 0
    echo "short of disk:$short"
    [ "${NANDPREP_CI_SKIP_CROSS:-}" = 1 ] || return 1
    cross_skipped="the Windows and s390x stages were SKIPPED (NANDPREP_CI_SKIP_CROSS=1):$short"
    return 2
}
