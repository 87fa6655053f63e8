#!/bin/sh
# meshsim run as a process: what it leaves behind and what it writes.
#   meshsim_process.sh MESHSIM CHECK WORKDIR
set -u
meshsim=$1
check=$2
work=$3
rm -rf "$work"
mkdir -p "$work/tmp"
export TMPDIR="$work/tmp"
fail() { echo "FAIL: $*"; exit 1; }

case "$check" in
same-seed)
    "$meshsim" --seed 7 --duration 3 --pcap "$work/a.pcap" --json "$work/a.json" --timeline 0 >/dev/null || fail "first run"
    "$meshsim" --seed 7 --duration 3 --pcap "$work/b.pcap" --json "$work/b.json" --timeline 0 >/dev/null || fail "second run"
    "$meshsim" --seed 8 --duration 3 --pcap "$work/c.pcap" --timeline 0 >/dev/null || fail "third run"
    cmp -s "$work/a.pcap" "$work/b.pcap" || fail "same seed, different captures"
    cmp -s "$work/a.pcap" "$work/c.pcap" && fail "different seeds, same capture"
    # The JSON differs only in the real time taken.
    grep -v real_s "$work/a.json" > "$work/a.txt"
    grep -v real_s "$work/b.json" > "$work/b.txt"
    cmp -s "$work/a.txt" "$work/b.txt" || fail "same seed, different summaries"
    grep -q '"delivery_ratio"' "$work/a.json" || fail "no delivery ratio in the JSON summary"
    ;;
default-scenario)
    # The built-in scenario as a whole, twice with its own seed: the same timeline and
    # summary (all but the real time taken), and every feature it shows on the way.
    "$meshsim" --timeline 1000 --json "$work/a.json" > "$work/a.txt" || fail "first run"
    "$meshsim" --timeline 1000 --json "$work/b.json" > "$work/b.txt" || fail "second run"
    grep -v "s real;" "$work/a.txt" > "$work/a.cmp"
    grep -v "s real;" "$work/b.txt" > "$work/b.cmp"
    cmp -s "$work/a.cmp" "$work/b.cmp" || fail "same seed, different timelines or summaries"
    grep -v real_s "$work/a.json" > "$work/a.jcmp"
    grep -v real_s "$work/b.json" > "$work/b.jcmp"
    cmp -s "$work/a.jcmp" "$work/b.jcmp" || fail "same seed, different JSON summaries"
    for what in "provisioned node1 (0x0002) by node0 over PB-ADV, no OOB" \
                "provisioned node5 (0x0006) by node0 over PB-GATT, output OOB (blink, 2)" \
                "provisioned node2 (0x0003) by node0 over PB-ADV, static OOB" \
                "provisioned node3 (0x0004) by node0 over PB-ADV, output OOB (numeric, 6)" \
                "provisioned node4 (0x0005) by node0 over PB-ADV, input OOB (numeric, 4)" \
                "provisioning: 5 of 5 devices provisioned (0 failed)" \
                "configured node2 (0x0003) over the air by node0" "befriended by node7" \
                "polled from its friend" "segmented" "unsegmented" "node3: in progress" \
                "node0: normal, IV index" "power off  node4 switched off" \
                "node4 back from its stored state" "node7: phase 1" "phase 2, sends with the new key" \
                "node8: phase 3 done" "to all 3 subscribers of 0xc001" "power cycles: 1"; do
        grep -q -F "$what" "$work/a.txt" || fail "the built-in scenario shows no \"$what\""
    done
    grep -q '"friendships_established":[[:space:]]*[1-9]' "$work/a.json" || fail "no friendship in the JSON"
    grep -q '"provisioned":[[:space:]]*5' "$work/a.json" || fail "no devices provisioned in the JSON"
    ;;
nothing-left)
    # Cut short by a closed pipe, by SIGINT and by SIGKILL: no file anywhere in TMPDIR.
    "$meshsim" --duration 60 --nodes 20 --timeline 100000 | head -n 3 >/dev/null
    "$meshsim" --duration 100000 --nodes 20 --timeline 0 --json "$work/int.json" >"$work/int.txt" &
    pid=$!
    sleep 2
    kill -INT $pid
    wait $pid
    rc=$?
    [ $rc -eq 0 ] || fail "Ctrl-C ended with status $rc"
    grep -q "stopped at" "$work/int.txt" || fail "no summary after Ctrl-C"
    grep -q '"stopped_early":[[:space:]]*true' "$work/int.json" || fail "no JSON summary after Ctrl-C"
    "$meshsim" --duration 100000 --nodes 20 --timeline 0 >/dev/null &
    pid=$!
    sleep 1
    kill -KILL $pid
    wait $pid
    left=$(find "$work/tmp" -mindepth 1 | wc -l)
    [ "$left" -eq 0 ] || fail "$left files left in TMPDIR"
    ;;
write-errors)
    "$meshsim" --duration 1 --pcap /dev/full --timeline 0 >/dev/null 2>"$work/err" && fail "capture on a full device reported success"
    grep -q "cannot write the capture" "$work/err" || fail "capture error not reported"
    "$meshsim" --duration 1 --json /dev/full --timeline 0 >/dev/null 2>"$work/err" && fail "JSON on a full device reported success"
    "$meshsim" --duration 1 --timeline 10 >/dev/full 2>"$work/err" && fail "standard output on a full device reported success"
    grep -q "cannot write the standard output" "$work/err" || fail "standard output error not reported"
    ;;
*)
    fail "unknown check $check"
    ;;
esac
echo OK
