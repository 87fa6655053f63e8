#!/bin/sh
# meshsim sweep as a process: parallel workers, command lines for a batch system, the
# aggregate of their results, failed runs and what is left behind.
#   meshsim_sweep.sh MESHSIM CHECK WORKDIR
set -u
meshsim=$1
check=$2
work=$3
rm -rf "$work"
mkdir -p "$work/tmp"
export TMPDIR="$work/tmp"
fail() { echo "FAIL: $*"; exit 1; }
run="--duration 1.5 --nodes 4"

case "$check" in
parallel-and-batch)
    # Two worker processes over 2 points x 3 seeds, the results kept.
    "$meshsim" sweep --seeds 1-3 --vary period=400,700 --jobs 2 $run --out "$work/par" \
        --json "$work/par.json" >"$work/par.txt" || fail "parallel sweep"
    grep -q "period=400: 3 runs aggregated" "$work/par.txt" || fail "first point not aggregated"
    grep -q "period=700: 3 runs aggregated" "$work/par.txt" || fail "second point not aggregated"
    [ "$(ls "$work/par"/run-*.json | wc -l)" -eq 6 ] || fail "not one summary per run"
    grep -q '"ci95"' "$work/par.json" || fail "no confidence interval in the aggregate"
    grep -q '"messages.delivery_ratio"' "$work/par.json" || fail "no delivery ratio in the aggregate"
    # The same runs as command lines, run one after another by sh: the same aggregate
    # (one seed fixes a run).
    "$meshsim" sweep --seeds 1-3 --vary period=400,700 $run --out "$work/batch" \
        --commands "$work/cmds.txt" >/dev/null || fail "writing the command lines"
    [ "$(wc -l < "$work/cmds.txt")" -eq 6 ] || fail "not one command line per run"
    [ -z "$(ls "$work/batch"/run-*.json 2>/dev/null)" ] || fail "--commands ran something"
    sh "$work/cmds.txt" || fail "the command lines failed"
    "$meshsim" sweep --aggregate "$work/batch" --json "$work/batch.json" >/dev/null || fail "aggregate"
    cmp -s "$work/par.json" "$work/batch.json" || fail "batch and parallel aggregates differ"
    # A single run with seed 2 is one of the aggregated ones: its sent count lies
    # within min and max, and a sweep of seed 2 alone reports exactly it.
    "$meshsim" --seed 2 --period 400 $run --timeline 0 --json "$work/one.json" >/dev/null || fail "single run"
    "$meshsim" sweep --seeds 2 --vary period=400 $run --json "$work/two.json" >/dev/null || fail "one-seed sweep"
    sent=$(sed -n 's/.*"sent":[[:space:]]*\([0-9]*\).*/\1/p' "$work/one.json" | head -n 1)
    tr -d ' \t\n' < "$work/two.json" | grep -q "\"messages.sent\":{\"n\":1,\"mean\":$sent,\"ci95\":null" \
        || fail "one-seed sweep does not report the single run's $sent sent messages"
    ;;
failures)
    # A run meshsim refuses: status 4, the other point still aggregated; the private
    # results folder is removed.
    "$meshsim" sweep --seeds 1-2 --vary ttl=1,4 $run >"$work/f.txt" 2>"$work/f.err"
    rc=$?
    [ $rc -eq 4 ] || fail "failed runs gave status $rc"
    grep -q "ttl=1, seed 1 failed" "$work/f.err" || fail "failed run not named"
    grep -q "ttl=4: 2 runs aggregated" "$work/f.txt" || fail "good point not aggregated"
    grep -q "ttl=1: 0 runs aggregated, 2 without a summary" "$work/f.txt" || fail "failed point not counted"
    left=$(find "$work/tmp" -mindepth 1 | wc -l)
    [ "$left" -eq 0 ] || fail "$left files left in TMPDIR"
    "$meshsim" sweep --seeds 3-1 >/dev/null 2>&1 && fail "reversed seed range accepted"
    "$meshsim" sweep --jobs 0 >/dev/null 2>&1 && fail "--jobs 0 accepted"
    "$meshsim" sweep --commands "$work/c.txt" >/dev/null 2>&1 && fail "--commands without --out accepted"
    "$meshsim" sweep --seed 3 >/dev/null 2>&1 && fail "--seed accepted in a sweep"
    "$meshsim" sweep --aggregate "$work/none" >/dev/null 2>&1 && fail "missing run list accepted"
    "$meshsim" sweep --seeds 1 $run --json /dev/full >/dev/null 2>&1
    [ $? -eq 3 ] || fail "aggregate on a full device not reported"
    ;;
*)
    fail "unknown check $check"
    ;;
esac
echo OK
