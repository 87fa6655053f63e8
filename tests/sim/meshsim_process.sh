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
default-capture)
    # The built-in scenario's capture read by tshark with the command meshsim prints (its
    # keys): node 5's PB-GATT procedure, whole and in order, as Provisioning PDUs inside
    # the proxy PDUs of ATT writes to Data In (0x52 to handle 3) and notifications of
    # Data Out (0x1b from handle 5), all on one connection; and the PB-ADV procedures.
    command -v tshark >/dev/null 2>&1 || { echo "tshark is not installed"; exit 77; }
    tshark -G protocols 2>/dev/null | grep -q "	provisioning\$" ||
        { echo "tshark has no Bluetooth Mesh dissectors"; exit 77; }
    "$meshsim" --pcap "$work/d.pcap" --timeline 0 --no-progress > "$work/out.txt" || fail "run"
    decode=$(sed -n 's/^decode:  //p' "$work/out.txt")
    [ -n "$decode" ] || fail "no tshark command printed"
    sh -c "$decode -Y 'provisioning && btatt' -T fields -e btle.access_address -e btatt.opcode \
        -e btatt.handle -e provisioning.pdu_type" > "$work/gatt.txt" 2>/dev/null || fail "tshark"
    [ "$(cut -f1 "$work/gatt.txt" | sort -u | wc -l)" -eq 1 ] || fail "PB-GATT PDUs on other than one connection"
    # Invite, Capabilities, Start, Public Key both ways, Confirmation both ways, Random
    # both ways, Data, Complete.
    cut -f2- "$work/gatt.txt" > "$work/gatt.seen"
    printf '0x52\t0x0003\t%s\n' 0 > "$work/gatt.expect"
    printf '0x1b\t0x0005\t%s\n' 1 >> "$work/gatt.expect"
    printf '0x52\t0x0003\t%s\n' 2 3 >> "$work/gatt.expect"
    printf '0x1b\t0x0005\t%s\n' 3 >> "$work/gatt.expect"
    for t in 5 6; do
        printf '0x52\t0x0003\t%s\n0x1b\t0x0005\t%s\n' $t $t >> "$work/gatt.expect"
    done
    printf '0x52\t0x0003\t7\n0x1b\t0x0005\t8\n' >> "$work/gatt.expect"
    cmp -s "$work/gatt.seen" "$work/gatt.expect" || { cat "$work/gatt.seen"; fail "the PB-GATT procedure is not decoded whole and in order"; }
    # Over PB-ADV (advertising, no ATT): the PDUs that travel in one Generic Provisioning
    # segment (the Public Keys and the Data take several, which this check leaves out),
    # input OOB's Input Complete (4) included.
    sh -c "$decode -Y 'provisioning && !btatt' -T fields -e provisioning.pdu_type" 2>/dev/null |
        sort -u > "$work/adv.txt"
    for t in 0 1 2 4 5 6 8; do
        grep -qx "$t" "$work/adv.txt" || fail "no PB-ADV Provisioning PDU of type $t decoded"
    done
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
device-logs)
    # Each node's device log in its own file; the run itself is the same with or without.
    "$meshsim" --duration 12 --no-progress --log-dir "$work/logs" >"$work/with.txt" 2>"$work/err" \
        || fail "run with --log-dir: $(cat "$work/err")"
    n=$(ls "$work/logs" | grep -c '^node[0-9]*\.log$')
    [ "$n" -eq 9 ] || fail "$n log files, not one per node"
    for i in 0 1 5 8; do
        [ -s "$work/logs/node$i.log" ] || fail "node$i.log is empty"
        others=$(grep -vc "^\[ *[0-9.]*\] node$i " "$work/logs/node$i.log")
        [ "$others" -eq 0 ] || fail "node$i.log holds $others lines of other nodes"
    done
    grep -q "mesh stack started" "$work/logs/node3.log" || fail "node3.log lacks its start"
    "$meshsim" --duration 12 --no-progress >"$work/without.txt" 2>&1 || fail "run without logs"
    grep -v -e '^simulated' -e '^device logs' "$work/with.txt" >"$work/a"
    grep -v '^simulated' "$work/without.txt" >"$work/b"
    cmp -s "$work/a" "$work/b" || fail "the device logs changed the run"
    grep -q "^device logs: $work/logs/node0.log" "$work/with.txt" || fail "log folder not named"
    : >"$work/plain"
    "$meshsim" --duration 1 --log-dir "$work/plain" >/dev/null 2>"$work/err" && fail "a file as log folder reported success"
    grep -q "cannot create the log folder" "$work/err" || fail "log folder error not reported"
    ;;
*)
    fail "unknown check $check"
    ;;
esac
echo OK
