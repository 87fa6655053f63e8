#!/usr/bin/env bash
# meshsim at scale: nodes in a square grid 10 m apart, each hearing the nodes around it
# (range 15 m: up to 8 neighbours), every node a relay, one message a second crossing
# the network corner to corner (TTL 127). For each size: CPU time to load and start
# the nodes, CPU time of the run itself (the load subtracted), virtual seconds per CPU
# second of the run, peak memory and memory per node (peak, and above a one-node run).
# Arguments: the build folder; environment MESHSIM_SCALE_NODES (default
# "100 1000 10000") and MESHSIM_SCALE_DURATION (virtual seconds, default 10).
set -euo pipefail

B=$(cd "${1:?usage: bench/meshsim_scale.sh <build-folder>}" && pwd)
SIM="$B/sim/meshsim"
[ -x "$SIM" ] || { echo "bench: $SIM is not built" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "bench: /usr/bin/time is missing" >&2; exit 1; }
SIZES=${MESHSIM_SCALE_NODES:-100 1000 10000}
DUR=${MESHSIM_SCALE_DURATION:-10}

W=$(mktemp -d)
trap 'rm -rf "$W"' EXIT

scenario() {
  cat > "$W/grid-$1.json" <<JSON
{ "name": "scale grid of $1", "seed": 1, "duration": $DUR,
  "nodes": { "count": $1, "layout": "grid", "spacing": 10, "relay": true },
  "radio": { "model": "range", "range": 15 },
  "keys": { "ttl": 127 },
  "traffic": [ { "from": "first", "to": "last", "size": 8, "period_ms": 1000, "start_ms": 500 } ] }
JSON
}

# Prints "cpu_seconds peak_kib" of one run.
measure() {
  /usr/bin/time -f "%U %S %M" -o "$W/time" "$SIM" --scenario "$1" --duration "$2" --timeline 0 \
    --no-progress --json "$W/out.json" > /dev/null
  awk '{ printf "%.3f %d\n", $1 + $2, $3 }' "$W/time"
}

/usr/bin/time -f "%M" -o "$W/time" "$SIM" --nodes 1 --period 0 --duration 0 --timeline 0 > /dev/null
BASE_KIB=$(cat "$W/time")

printf '%-7s %-9s %-9s %-11s %-11s %-10s %-13s %-9s\n' nodes "load s" "run s" "virt s/s" "peak MiB" "KiB/node" "KiB/node>1" delivered
for N in $SIZES; do
  scenario "$N"
  read -r LOAD_CPU _ < <(measure "$W/grid-$N.json" 0)
  read -r ALL_CPU PEAK_KIB < <(measure "$W/grid-$N.json" "$DUR")
  RATIO=$(sed -n 's/.*"delivery_ratio":[[:space:]]*\([0-9.e-]*\).*/\1/p' "$W/out.json" | head -n 1)
  awk -v n="$N" -v load="$LOAD_CPU" -v all="$ALL_CPU" -v dur="$DUR" -v peak="$PEAK_KIB" \
      -v base="$BASE_KIB" -v ratio="$RATIO" 'BEGIN {
    run = all - load; if (run < 0.001) run = 0.001;
    printf "%-7d %-9.2f %-9.2f %-11.1f %-11.1f %-10.1f %-13.1f %-9s\n", n, load, run, dur / run,
           peak / 1024, peak / n, (peak - base) / n, ratio }'
done
