#!/usr/bin/env bash
# Size of device libraries as the chip would hold them, per object and in total:
#   size-report.sh [--budget-text N --budget-ram N] lib1.a [lib2.a...]
# text = code and read-only data (.text*, .rodata*), data = initialised RAM (.data*,
# also held in flash), bss = zeroed RAM (.bss*, COMMON). Log format texts (.TRACE) never
# reach the chip and are shown apart. With a budget, the totals over all the libraries
# given must stay within it: text + data <= text budget, data + bss <= RAM budget.
set -euo pipefail
budget_text= budget_ram=
while [ $# -gt 0 ]; do
  case $1 in
    --budget-text) budget_text=$2; shift 2 ;;
    --budget-ram) budget_ram=$2; shift 2 ;;
    *) break ;;
  esac
done
[ $# -gt 0 ] || { echo "usage: size-report.sh [--budget-text N --budget-ram N] lib.a..." >&2; exit 2; }
SIZE=${SIZE:-arm-none-eabi-size}
report=$(for lib in "$@"; do
  [ -f "$lib" ] || { echo "size-report: no such library: $lib" >&2; exit 2; }
  "$SIZE" -A "$lib" | awk -v lib="$(basename "$lib")" '
    / \(ex / { obj = $1; next }
    $1 ~ /^\.(text|rodata)/ { t[obj] += $2 }
    $1 ~ /^\.data/ { d[obj] += $2 }
    $1 ~ /^\.bss/ || $1 == "COMMON" { b[obj] += $2 }
    $1 ~ /^\.TRACE/ { tr[obj] += $2 }
    END { for (o in t) printf "%s %s %d %d %d %d\n", lib, o, t[o], d[o], b[o], tr[o] }'
done)
printf '%-14s %-34s %8s %6s %6s %7s\n' library object text data bss .TRACE
sort -k1,1 -k3,3nr <<<"$report" | awk '{ printf "%-14s %-34s %8d %6d %6d %7d\n", $1, $2, $3, $4, $5, $6 }'
read -r T D B R < <(awk '{ t += $3; d += $4; b += $5; r += $6 } END { print t+0, d+0, b+0, r+0 }' <<<"$report")
printf '%-49s %8d %6d %6d %7d\n' "total" "$T" "$D" "$B" "$R"
printf 'flash (text + data) %d octets, static RAM (data + bss) %d octets\n' $((T + D)) $((D + B))
status=0
if [ -n "$budget_text" ] && [ $((T + D)) -gt "$budget_text" ]; then
  echo "size-report: flash $((T + D)) octets is over the budget of $budget_text" >&2
  status=1
fi
if [ -n "$budget_ram" ] && [ $((D + B)) -gt "$budget_ram" ]; then
  echo "size-report: static RAM $((D + B)) octets is over the budget of $budget_ram" >&2
  status=1
fi
exit $status
