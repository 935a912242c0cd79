#!/usr/bin/env bash
# What realtime_mode=block costs the machine it protects: whole processes,
# each figure measured with the daemon not running ("off"), running with
# realtime_mode=notify and running with realtime_mode=block, in turn within
# each round, and the ratios printed (block / off and block / notify):
#
#   - open(2) of a cached clean file in /tmp (an arrival place, where every
#     open asks the daemon): median and p99 over OPENS opens (100,000);
#   - open(2) of fresh clean files there (2,000 files of 16 KiB, each opened
#     once after it was written), beside the cost of reading and hashing one
#     such file, measured by the probe itself;
#   - exec of a small clean program (2,000 spawns and waits);
#   - tar -x of 50,000 small files into /tmp;
#   - dpkg -i and dpkg -r of a package of 2,000 files, into a scratch root
#     (dpkg --root=/srv/dpkg-root, its own package database) on a tmpfs the
#     daemon marks for execs, never the machine's own root;
#   - make -j2 of a C project of 200 files in /tmp;
#   - then, with realtime_mode=block, STORM opens (1,000,000) by 4 threads,
#     each of a file written just before (so every one asks the daemon):
#     the daemon's count of events let through at block_timeout_ms after it
#     (allowed_on_timeout; 0 is the target) and the slowest open.
#
#   sudo bench/block_bench.sh [rounds]   (3 by default; the best of them is shown)
#
# The load of the rest of the machine shows in every figure, and the more
# so with blocking: the daemon then judges every other process's execs too.
#   OPENS=, STORM= change those counts; AGENT= runs that build of the agent
#   instead of building build/release.
#
# Needs root: everything runs in a private mount namespace (unshare -m) with
# tmpfs over /tmp, /var/tmp, /home, /root, /opt and /srv. The daemon's exec
# marks are on whole file systems, the machine's root among them: other
# processes on the machine are judged too while the daemon blocks.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
rounds="${1:-3}"
[ "$(id -u)" = 0 ] || { echo "block_bench.sh needs root (a mount namespace, fanotify permission events)" >&2; exit 1; }

if [ "${BLOCK_BENCH_INSIDE:-}" != 1 ]; then
  if [ -z "${AGENT:-}" ]; then
    cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DAGENT_TESTS=OFF >/dev/null
    cmake --build "$root/build/release" --target ruvuvaro -j 2 >/dev/null
  fi
  mkdir -p "$root/build/release"
  cc -O2 -Wall -o "$root/build/release/block_probe" "$root/bench/block_probe.c" -lcrypto -lpthread
  exec env BLOCK_BENCH_INSIDE=1 unshare -m --propagation private "$0" "$@"
fi

for d in /tmp /var/tmp /home /root /opt /srv; do
  mkdir -p "$d"
  case "$d" in *tmp) mount -t tmpfs -o mode=1777 tmpfs "$d" ;; *) mount -t tmpfs -o mode=755 tmpfs "$d" ;; esac
done
agent="${AGENT:-$root/build/release/ruvuvaro}"
probe="$root/build/release/block_probe"
opens="${OPENS:-100000}"
storm_opens="${STORM:-1000000}"
base=/srv/agent
data=/srv/bench
mkdir -p "$base/etc" "$data"

# --- Inputs, made once, outside the arrival places ---------------------------
# A small clean program.
printf 'int main(void) { return 0; }\n' > "$data/true.c"
cc -O2 -o "$data/true" "$data/true.c"
# Small files: DIRS directories of FILES files of a few lines to 2 KiB each.
small_files() {  # TOP DIRS FILES
  python3 - "$@" <<'PY'
import os, sys
top, dirs, files = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for d in range(dirs):
    os.makedirs(f"{top}/d{d:03}")
    for f in range(files):
        with open(f"{top}/d{d:03}/f{f:03}.txt", "w") as out:
            out.write(f"file {d} {f}\n" * (1 + (d * files + f) % 50))
PY
}
# 50,000 small files in 500 directories, as one tar.
small_files "$data/tree" 500 100
tar -C "$data" -cf "$data/tree.tar" tree
rm -rf "$data/tree"
# A package of 2,000 files.
pkg="$data/pkg"
mkdir -p "$pkg/DEBIAN"
small_files "$pkg/usr/share/blockbench" 40 50
printf 'Package: blockbench\nVersion: 1.0\nArchitecture: all\nMaintainer: bench <bench@localhost>\nDescription: 2,000 files\n' \
  > "$pkg/DEBIAN/control"
dpkg-deb -Zgzip --build "$pkg" "$data/blockbench.deb" >/dev/null
rm -rf "$pkg"
# A C project of 200 files.
proj="$data/proj"
mkdir -p "$proj"
for i in $(seq -w 0 199); do
  cat > "$proj/m$i.c" <<EOF
#include <stdio.h>
#include <string.h>
#include <stdlib.h>
struct item$i { int key; double weight; char name[32]; };
static int cmp$i(const void *a, const void *b) {
  const struct item$i *x = a, *y = b;
  return x->key - y->key;
}
int work$i(int n) {
  struct item$i items[64];
  for (int k = 0; k < 64; ++k) {
    items[k].key = (k * 7919 + n) % 101;
    items[k].weight = k * 0.5 + n;
    snprintf(items[k].name, sizeof items[k].name, "item-%d-%d", 1$i, k);
  }
  qsort(items, 64, sizeof items[0], cmp$i);
  int sum = 0;
  for (int k = 0; k < 64; ++k) sum += items[k].key + (int)strlen(items[k].name);
  return sum;
}
EOF
done
printf 'int main(void) { return 0; }\n' > "$proj/main.c"
{
  printf 'OBJS := $(patsubst %%.c,%%.o,$(wildcard *.c))\n'
  printf 'prog: $(OBJS)\n\tcc -o $@ $(OBJS)\n'
  printf '%%.o: %%.c\n\tcc -O2 -c -o $@ $<\n'
} > "$proj/Makefile"

# --- The daemon ---------------------------------------------------------------
daemon_pid=""
start_daemon() {  # notify | block
  printf 'server_url=http://127.0.0.1:9\ninstall_id=bench\ntoken=bench\nrealtime_mode=%s\n' "$1" > "$base/etc/config"
  : > "$data/daemon.log"
  HLV_BASE="$base" "$agent" --foreground 2>"$data/daemon.log" &
  daemon_pid=$!
  local want="realtime monitoring active"
  [ "$1" = block ] && want="blocking: execs judged on"
  for _ in $(seq 200); do
    if grep -q "$want" "$data/daemon.log" && grep -q "realtime monitoring active" "$data/daemon.log"; then return 0; fi
    sleep 0.05
  done
  echo "the daemon did not start in $1 mode:" >&2
  cat "$data/daemon.log" >&2
  exit 1
}
stop_daemon() {
  [ -n "$daemon_pid" ] || return 0
  kill -TERM "$daemon_pid"
  wait "$daemon_pid" || true
  daemon_pid=""
}
trap stop_daemon EXIT

# "NAME seconds" of a command that must succeed.
timed() {
  local name=$1 t0=$EPOCHREALTIME
  shift
  "$@" >/dev/null 2>"$data/command.err" || { echo "$name: $* failed:" >&2; cat "$data/command.err" >&2; exit 1; }
  python3 -c "import sys; print('%s %.3f' % (sys.argv[1], float(sys.argv[3]) - float(sys.argv[2])))" \
    "$name" "$t0" "$EPOCHREALTIME"
}

# One round of every figure in the mode set up now: "name value" lines.
measure() {
  rm -rf /tmp/b && mkdir -p /tmp/b/fresh /tmp/b/tar /tmp/b/proj
  printf 'a clean file\n' > /tmp/b/cached.txt
  "$probe" open /tmp/b/cached.txt "$opens" | sed 's/^/cached_/'
  "$probe" fresh /tmp/b/fresh 2000 16384 | sed 's/^/fresh_/'
  "$probe" exec "$data/true" 2000
  timed tar_x tar -C /tmp/b/tar -xf "$data/tree.tar"
  rm -rf /srv/dpkg-root && mkdir -p /srv/dpkg-root/var/lib/dpkg/{info,updates,triggers}
  : > /srv/dpkg-root/var/lib/dpkg/status
  # Three times each (they take a fraction of a second); --log: the
  # machine's own /var/log/dpkg.log is left alone too.
  for _ in 1 2 3; do
    timed dpkg_i dpkg --root=/srv/dpkg-root --log=/srv/dpkg.log -i "$data/blockbench.deb"
    [ "$(find /srv/dpkg-root/usr/share/blockbench -type f | wc -l)" = 2000 ] || { echo "dpkg -i did not install" >&2; exit 1; }
    timed dpkg_r dpkg --root=/srv/dpkg-root --log=/srv/dpkg.log -r blockbench
  done
  cp -a "$proj/." /tmp/b/proj/
  timed make_j2 make -C /tmp/b/proj -j2 prog
  [ -x /tmp/b/proj/prog ] || { echo "make did not build" >&2; exit 1; }
}

results="$data/results"
: > "$results"
for r in $(seq "$rounds"); do
  for mode in off notify block; do
    [ "$mode" = off ] || start_daemon "$mode"
    measure | sed "s/^/$mode /" >> "$results"
    stop_daemon
  done
  echo "round $r done (load $(cut -d' ' -f1-3 /proc/loadavg))" >&2
done

# The storm, with blocking on.
start_daemon block
rm -rf /tmp/storm && mkdir -p /tmp/storm
"$probe" storm /tmp/storm 1000 "$storm_opens" 4 > "$data/storm"
sleep 6  # the daemon writes its counts every 5 s at most
status="$(HLV_BASE="$base" "$agent" --status --json)"
stop_daemon

python3 - "$results" "$data/storm" "$status" <<'PY'
import json, sys
best = {}
for line in open(sys.argv[1]):
    mode, name, value = line.split()
    value = float(value)
    key = (mode, name)
    best[key] = min(best.get(key, value), value)

def us(ns): return "%.2f us" % (ns / 1000)
def ms(s): return "%.3f s" % s

rows = [("cached_open_median", us), ("cached_open_p99", us), ("fresh_open_median", us), ("fresh_open_p99", us),
        ("fresh_read_hash_median", us), ("exec_median", us), ("exec_p99", us),
        ("tar_x", ms), ("dpkg_i", ms), ("dpkg_r", ms), ("make_j2", ms)]
print("%-24s %12s %12s %12s %10s %10s" % ("figure (best of rounds)", "off", "notify", "block", "blk/off", "blk/notify"))
for name, fmt in rows:
    off, notify, block = (best[(m, name)] for m in ("off", "notify", "block"))
    print("%-24s %12s %12s %12s %10.3f %10.3f" % (name, fmt(off), fmt(notify), fmt(block), block / off, block / notify))

added = best[("block", "cached_open_median")] - best[("off", "cached_open_median")]
print("cached clean open: %s added to the median (target at most 1.5 us)" % us(added))
fresh_added = best[("block", "fresh_open_median")] - best[("off", "fresh_open_median")]
hashing = best[("off", "fresh_read_hash_median")]
print("uncached clean open: %s added; reading and hashing the file %s; beyond that %s (target at most 20 us)"
      % (us(fresh_added), us(hashing), us(fresh_added - hashing)))

storm = dict(line.split() for line in open(sys.argv[2]))
status = json.loads(sys.argv[3])
daemon = status.get("daemon", status)
def find(obj, key):
    if isinstance(obj, dict):
        if key in obj: return obj[key]
        for v in obj.values():
            found = find(v, key)
            if found is not None: return found
    return None
print("storm: %s opens of files just written in %.1f s, the slowest %.2f ms; the daemon's allowed_on_timeout %s, "
      "blocked %s, cached_decisions %s (target: allowed_on_timeout 0)"
      % (storm["storm_opens"], int(storm["storm_total"]) / 1e9, int(storm["storm_slowest"]) / 1e6,
         find(status, "allowed_on_timeout"), find(status, "blocked"), find(status, "cached_decisions")))
PY
