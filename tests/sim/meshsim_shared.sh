#!/bin/sh
# meshsim's two ways of keeping the nodes' state: one shared copy of the node code with
# each node's data swapped in (the default) and a private copy of the module per node
# give the same run byte for byte; and 10,000 nodes load and run.
#   meshsim_shared.sh MESHSIM CHECK WORKDIR
set -u
meshsim=$1
check=$2
work=$3
rm -rf "$work"
mkdir -p "$work"
fail() { echo "FAIL: $*"; exit 1; }

case "$check" in
same-run)
    for way in shared private; do
        extra=""
        [ $way = private ] && extra=--private-copies
        "$meshsim" $extra --nodes 49 --topology grid --duration 5 --seed 5 --timeline 100 \
            --pcap "$work/$way.pcap" --json "$work/$way.json" >"$work/$way.txt" || fail "$way run"
        grep -v -e real_s "$work/$way.json" >"$work/$way.j"
        grep -v -e "simulated" -e "capture:" -e "decode:" "$work/$way.txt" >"$work/$way.t"
    done
    cmp -s "$work/shared.pcap" "$work/private.pcap" || fail "the captures differ"
    cmp -s "$work/shared.j" "$work/private.j" || fail "the JSON summaries differ"
    cmp -s "$work/shared.t" "$work/private.t" || fail "the timelines and summaries differ"
    grep -q "delivered  #" "$work/shared.txt" || fail "nothing delivered"
    ;;
ten-thousand)
    "$meshsim" --nodes 10000 --topology grid --duration 1.5 --period 500 --timeline 0 \
        --json "$work/big.json" >"$work/big.txt" || fail "10000 nodes did not run"
    grep -q "10000 nodes" "$work/big.txt" || fail "not 10000 nodes"
    grep -q '"node":[[:space:]]*9999' "$work/big.json" || fail "no node 9999 in the summary"
    grep -q "PDUs [1-9]" "$work/big.txt" || fail "nothing on air"
    ;;
*)
    fail "unknown check $check"
    ;;
esac
echo OK
