#!/usr/bin/env bash
# check.sh OUTDIR -- Tcl's own tests (the default subset of
# run-tcl-tests.sh) run plain and with the package preloaded, with the same
# TCLLIBPATH; fails when a test fails, or is no longer run, with the package
# only. A file that differs is run again on its own, both ways, before the
# difference counts: tests of sockets and timers can fail by themselves on a
# busy machine.
#
# Exit status: 0 when the runs agree, 1 on a difference, 2 when the harness
# could not run.
set -u
here=$(cd "$(dirname "$0")" && pwd)
out=${1:?output directory}
jobs=${TCLSUITE_JOBS:-$(nproc 2>/dev/null || echo 2)}
mkdir -p "$out"
echo 'package require Ivra' > "$out/preload.tcl"

# run NAME ARGS...: one run of the harness, its summary in OUT/NAME.tsv.
run() {
    local name=$1; shift
    "$here/run-tcl-tests.sh" -o "$out/$name.tsv" -l "$out/logs-$name" "$@" \
        > "$out/$name.txt" 2>&1 || { cat "$out/$name.txt"; exit 2; }
}

run plain -j "$jobs"
run loaded -j "$jobs" -p "$out/preload.tcl"
cat "$out/loaded.txt"
if "$here/compare.sh" "$out/plain.tsv" "$out/loaded.tsv" > "$out/compare.txt"; then
    cat "$out/compare.txt"
    exit 0
fi
cat "$out/compare.txt"

# The files named in the two sections that count, run again one at a time.
files=$(awk -F'\t' '/^== For information/ {exit}
    /^==/ || /^\(none\)$/ || NF < 2 {next} {print $1}' "$out/compare.txt" | sort -u)
echo "running again on their own: $files"
# shellcheck disable=SC2086
run plain-again -j 1 $files
# shellcheck disable=SC2086
run loaded-again -j 1 -p "$out/preload.tcl" $files
"$here/compare.sh" "$out/plain-again.tsv" "$out/loaded-again.tsv"
