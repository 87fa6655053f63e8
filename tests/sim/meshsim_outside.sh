#!/bin/sh
# meshsim's outside radio: a program outside the simulator shares the air with the
# simulated nodes through a Unix datagram socket, in real time.
#   meshsim_outside.sh MESHSIM PEER CHECK WORKDIR
set -u
meshsim=$1
peer=$2
check=$3
work=$4
rm -rf "$work"
mkdir -p "$work"
fail() { echo "FAIL: $*"; exit 1; }
# Waits until meshsim has created its socket (loading the nodes takes a while, up to
# minutes in a sanitizer build on a busy machine).
wait_socket() {
    i=0
    while [ ! -S "$1" ] && [ $i -lt 2400 ]; do sleep 0.05; i=$((i + 1)); done
    [ -S "$1" ] || fail "no socket at $1"
}
sock="$work/sim.sock"
# Mesh Profile sample message #18 (8.3.18): Health Current Status from 0x1201 to all
# nodes, TTL 3, under the built-in scenario's NetKey and IV index; as a Mesh Message AD.
pdu=2a6848cba437860e5673728a627fb938535508e21a6baf57

case "$check" in
relay)
    # Eight nodes in a line with the built-in flows (no configuration over the air, which
    # would put other PDUs of the same NID on air first). Linked to node 0 only: node 0
    # relays the PDU and the outside program hears its relayed copy (same length and NID,
    # re-encrypted for TTL 2). A Flags AD and a datagram too long for an AD structure are
    # refused.
    "$meshsim" --nodes 8 --outside-radio "$sock" --outside-near 0 --period 0 --duration 4 --timeline 0 \
        --json "$work/r.json" >"$work/r.txt" 2>&1 &
    pid=$!
    # The PDU goes out twice (node 0 relays the first copy it hears; its network cache
    # drops the other).
    "$peer" "$work/peer.sock" "$sock" 3 $pdu 0106 2a000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d $pdu >"$work/peer.txt" \
        || fail "peer"
    wait $pid || fail "meshsim ended with status $?"
    [ -e "$sock" ] && fail "socket left behind"
    rx=$(grep '^rx 2a68' "$work/peer.txt" | grep -v "$pdu" | head -n 1 | cut -c4-)
    [ -n "$rx" ] || fail "no relayed PDU reached the outside program"
    [ ${#rx} -eq ${#pdu} ] || fail "relayed PDU of another length: $rx"
    grep -q "2 datagrams put on air, [1-9][0-9]* reports sent out, 2 refused, 1 programs" "$work/r.txt" \
        || fail "outside radio figures: $(grep 'outside radio:' "$work/r.txt")"
    # Node 0 relayed it: its relayed count is the first in the JSON.
    relayed=$(grep '"relayed"' "$work/r.json" | head -n 1 | tr -dc 0-9)
    [ "${relayed:-0}" -ge 1 ] || fail "node 0 relayed nothing"
    ;;
receive)
    # The nodes' own messages reach the outside program, which only makes itself known
    # (eight relays in a line with the built-in flows, sending from the first second).
    "$meshsim" --outside-radio "$sock" --nodes 8 --duration 4 --timeline 0 >"$work/s.txt" 2>&1 &
    pid=$!
    "$peer" "$work/peer.sock" "$sock" 3 >"$work/peer.txt" || fail "peer"
    wait $pid || fail "meshsim ended with status $?"
    n=$(grep -c '^rx 2a' "$work/peer.txt")
    [ "$n" -ge 3 ] || fail "only $n mesh messages reached the outside program"
    # The virtual clock followed the wall clock: the run took at least its 4 s.
    awk '/^simulated 4.000 s in/ { exit !($5 >= 4.0) }' "$work/s.txt" \
        || fail "not in real time: $(grep simulated "$work/s.txt")"
    ;;
paths)
    # Anything but a socket at the path is refused and left alone.
    echo keep >"$work/file"
    "$meshsim" --outside-radio "$work/file" --duration 1 >/dev/null 2>"$work/err" && fail "file path accepted"
    grep -q "exists and is not a socket" "$work/err" || fail "no reason given"
    [ "$(cat "$work/file")" = keep ] || fail "the file was changed"
    mkdir "$work/dir"
    "$meshsim" --outside-radio "$work/dir" --duration 1 >/dev/null 2>&1 && fail "directory accepted"
    # A socket in use is refused.
    "$peer" "$work/busy.sock" "$work/nobody.sock" 3 >/dev/null 2>&1 &
    ppid=$!
    sleep 0.5
    "$meshsim" --outside-radio "$work/busy.sock" --duration 1 >/dev/null 2>"$work/err" && fail "socket in use accepted"
    grep -q "is a socket in use" "$work/err" || fail "no reason given for the socket in use"
    kill $ppid
    wait $ppid
    # A socket left behind by a killed run is replaced; Ctrl-C removes it.
    "$meshsim" --outside-radio "$sock" --duration 60 --timeline 0 >/dev/null 2>&1 &
    pid=$!
    wait_socket "$sock"
    kill -KILL $pid
    wait $pid
    [ -S "$sock" ] || fail "no socket left by the killed run"
    "$meshsim" --outside-radio "$sock" --duration 60 --timeline 0 >"$work/int.txt" 2>&1 &
    pid=$!
    i=0
    while [ -S "$sock" ] && ! grep -q "outside radio at" "$work/int.txt" && [ $i -lt 2400 ]; do
        sleep 0.05; i=$((i + 1))
    done
    sleep 0.3
    kill -INT $pid
    wait $pid || fail "Ctrl-C ended with status $?"
    grep -q "stopped at" "$work/int.txt" || fail "the stale socket was not replaced: $(cat "$work/int.txt")"
    [ -e "$sock" ] && fail "socket left behind after Ctrl-C"
    "$meshsim" --nodes 8 --outside-near 9 --outside-radio "$sock" >/dev/null 2>"$work/err" && fail "node 9 of 8 accepted"
    grep -q "outside-near must be all or node numbers from 0 to 7" "$work/err" || fail "no range given"
    ;;
*)
    fail "unknown check $check"
    ;;
esac
echo OK
