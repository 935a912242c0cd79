#!/usr/bin/env bash
# Two builds of the agent against each other on the trees of scan_speed.sh
# (run that once first): `--scan` of each tree by A and B in turn, N rounds,
# the best wall-clock and CPU (user + system) time of each, and the ratios
# B / A. Interleaving keeps a busy machine from favouring either side.
#
#   bench/scan_ab.sh <agent-A> <agent-B> [work-dir] [rounds]
#   (work-dir defaults to build/bench-data, rounds to 11)
#
# For example, this checkout against the commit before a change:
#   git worktree add /var/tmp/before HEAD~1
#   cmake -S /var/tmp/before -B /var/tmp/before/build -G Ninja -DCMAKE_BUILD_TYPE=Release -DAGENT_TESTS=OFF
#   cmake --build /var/tmp/before/build --target ruvuvaro
#   bench/scan_ab.sh /var/tmp/before/build/ruvuvaro build/release/ruvuvaro
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
a="$1"
b="$2"
work="${3:-$root/build/bench-data}"
rounds="${4:-11}"
[ -f "$work/.ready-2" ] || { echo "no trees in $work: run bench/scan_speed.sh first" >&2; exit 1; }
eicar='X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*'

# The detections go back before every run: each run quarantines them. The
# scan cache goes: every run reads every file.
plant() {
  for i in 1 2 3 4 5; do printf '%s' "$eicar" > "$work/small/d$i/e1/f1/eicar$i.com"; done
  rm -f "$work/base/var/scan.cache"
}

# Prints "<wall ms> <cpu ms>" of one scan.
one() {
  plant
  /usr/bin/time -f "%e %U %S" -o "$work/.time" env HLV_BASE="$work/base" "$@" >/dev/null 2>&1
  awk '{ printf "%d %d\n", $1 * 1000, ($2 + $3) * 1000 }' "$work/.time"
}

for tree in small large; do
  wa=999999999 wb=999999999 ca=999999999 cb=999999999
  one "$a" --scan "$work/$tree" >/dev/null  # warm the caches and the index
  for _ in $(seq "$rounds"); do
    read -r w c < <(one "$a" --scan "$work/$tree")
    (( w < wa )) && wa=$w
    (( c < ca )) && ca=$c
    read -r w c < <(one "$b" --scan "$work/$tree")
    (( w < wb )) && wb=$w
    (( c < cb )) && cb=$c
  done
  python3 -c 'import sys
wa, wb, ca, cb = (int(x) / 1000 for x in sys.argv[2:])
print("%-6s wall A %.3f s  B %.3f s  ratio %.3f   cpu A %.3f s  B %.3f s  ratio %.3f" % (sys.argv[1], wa, wb, wb / wa, ca, cb, cb / ca))' \
    "$tree" "$wa" "$wb" "$ca" "$cb"
done
rm -rf "$work/base/var/quarantine"/* "$work/.time"
