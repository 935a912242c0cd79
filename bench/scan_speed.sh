#!/usr/bin/env bash
# Whole-process scan speed: `ruvuvaro --scan` against OpenSSL hashing the same
# files (find | xargs openssl dgst -sha256), both with warm caches, with a
# signature database of 1,000,000 entries loaded by the agent.
#
#   bench/scan_speed.sh [work-dir]      (default: build/bench-data)
#
# Prints the best of three runs of each and their ratio, for a tree of 20,000
# small files (1 to 64 KiB, nested, 5 detections) and a tree of 3 files of
# 200 MiB.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
work="${1:-$root/build/bench-data}"
mkdir -p "$work"
work="$(cd "$work" && pwd)"

cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DAGENT_TESTS=OFF >/dev/null
cmake --build "$root/build/release" --target ruvuvaro -j "$(nproc)" >/dev/null
agent="$root/build/release/ruvuvaro"

base="$work/base"
small="$work/small"
large="$work/large"
eicar='X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*'

if [ ! -f "$work/.ready" ]; then
  rm -rf "$base" "$small" "$large"
  mkdir -p "$base/var" "$small" "$large"
  python3 - "$base/var/signatures.db" "$small" <<'PY'
import os, random, sys
sigs, small = sys.argv[1], sys.argv[2]
rnd = random.Random(1)
with open(sigs, "w") as f:
    for i in range(1_000_000):
        f.write("%064x Bench.Sig.%d\n" % (rnd.getrandbits(256), i))
for i in range(20_000):
    d = os.path.join(small, "d%d" % (i % 50), "e%d" % (i % 7), "f%d" % (i % 3))
    os.makedirs(d, exist_ok=True)
    size = rnd.randint(1024, 64 * 1024)
    with open(os.path.join(d, "file%d.dat" % i), "wb") as f:
        f.write(rnd.randbytes(size))
PY
  for i in 1 2 3; do head -c $((200 * 1024 * 1024)) /dev/urandom > "$large/big$i.bin"; done
  touch "$work/.ready"
fi

# The detections go back before every run: each run quarantines them.
plant() {
  for i in 1 2 3 4 5; do printf '%s' "$eicar" > "$small/d$i/e1/f1/eicar$i.com"; done
}

best_of_three() {
  local best=""
  for _ in 1 2 3; do
    plant
    local t0 t1 t
    t0=$(date +%s%N)
    "$@" >/dev/null 2>&1
    t1=$(date +%s%N)
    t=$(( (t1 - t0) / 1000 ))   # microseconds
    if [ -z "$best" ] || [ "$t" -lt "$best" ]; then best=$t; fi
  done
  echo "$best"
}

reference() { find "$1" -type f -print0 | xargs -0 openssl dgst -sha256 >/dev/null; }

for tree in small large; do
  dir="$work/$tree"
  reference "$dir"; HLV_BASE="$base" "$agent" --scan "$dir" >/dev/null 2>&1  # warm the caches
  t_agent=$(best_of_three env HLV_BASE="$base" "$agent" --scan "$dir")
  t_ref=$(best_of_three reference "$dir")
  python3 -c 'import sys; a, r = int(sys.argv[2]) / 1e6, int(sys.argv[3]) / 1e6; print("%-6s agent %.3f s   openssl %.3f s   ratio %.2f" % (sys.argv[1], a, r, a / r))' \
    "$tree" "$t_agent" "$t_ref"
done
rm -rf "$base/var/quarantine"/*
