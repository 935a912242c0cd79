#!/usr/bin/env bash
# Whole-process speed and memory of the agent, each figure beside its
# reference measured in the same run:
#
#   1. `--scan` of 20,000 files of 1 to 64 KiB (nested, 5 detections) and of
#      6 files of 200 MiB, with 1,000,000 signatures and no scan cache (every
#      file read), against OpenSSL hashing the same files
#      (find | xargs openssl dgst -sha256);
#   2. start-up with 1,000,000 signatures and a valid index (`--scan` of an
#      empty directory) against a bare open + mmap of the same index, and
#      against the same start-up with the default signature database; the
#      peak RSS of both start-ups;
#   3. a second `--scan` of the unchanged 20,000 files (through the scan
#      cache) against the first, and what the second reads (strace).
#
#   bench/scan_speed.sh [work-dir] [cpu]   (defaults: build/bench-data, the last CPU)
#
# Every process runs pinned to one CPU with warm page caches; each figure is
# the best of several runs. Run it when the machine is otherwise idle.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
work="${1:-$root/build/bench-data}"
cpu="${2:-$(($(nproc) - 1))}"
mkdir -p "$work"
work="$(cd "$work" && pwd)"

cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DAGENT_TESTS=OFF >/dev/null
cmake --build "$root/build/release" --target ruvuvaro -j "$(nproc)" >/dev/null
agent="$root/build/release/ruvuvaro"

base="$work/base"          # 1,000,000 signatures
plain="$work/base-default" # the default signature file
small="$work/small"
large="$work/large"
empty="$work/empty"

if [ ! -f "$work/.ready-2" ]; then
  rm -rf "$base" "$plain" "$small" "$large" "$empty"
  mkdir -p "$base/var" "$plain" "$small" "$large" "$empty"
  python3 "$root/bench/bench_tree.py" "$base/var/signatures.db" "$small"
  for i in 1 2 3 4 5 6; do head -c $((200 * 1024 * 1024)) /dev/urandom > "$large/big$i.bin"; done
  touch "$work/.ready-2"
fi
HLV_BASE="$plain" "$agent" --foreground >/dev/null 2>&1 & pid=$!  # writes the default signature file
sleep 1; kill "$pid"; wait "$pid" || true
HLV_BASE="$base" "$agent" --status >/dev/null 2>&1  # builds the index when missing or stale

# The reference of the start-up: open the index, map it, read its header.
cat > "$work/open_mmap.c" <<'C'
#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
int main(int argc, char** argv) {
  int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) return 1;
  const volatile char* p = mmap(NULL, st.st_size, PROT_READ, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return 1;
  int sum = p[0] + p[100];
  munmap((void*)p, st.st_size);
  close(fd);
  return sum == -1;
}
C
cc -O2 -o "$work/open_mmap" "$work/open_mmap.c"

python3 - "$agent" "$work" "$cpu" <<'PY'
import os, re, subprocess, sys, time
agent, work, cpu = sys.argv[1], sys.argv[2], int(sys.argv[3])
os.sched_setaffinity(0, {cpu})  # every child inherits the one CPU
base, plain = f"{work}/base", f"{work}/base-default"
small, large, empty = f"{work}/small", f"{work}/large", f"{work}/empty"
cache = f"{base}/var/scan.cache"
eicar = b"X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"

def plant():
    # The detections go back before every run: each run quarantines them.
    for i in range(1, 6):
        with open(f"{small}/d{i}/e1/f1/eicar{i}.com", "wb") as f:
            f.write(eicar)

def run(argv, env_base=None, shell=False):
    """Wall seconds and peak RSS (KiB) of one run."""
    env = dict(os.environ)
    if env_base:
        env["HLV_BASE"] = env_base
    t0 = time.perf_counter()
    p = subprocess.Popen(argv, env=env, shell=shell, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, ru = os.wait4(p.pid, 0)
    t = time.perf_counter() - t0
    p.returncode = os.waitstatus_to_exitcode(status)
    return t, ru.ru_maxrss

def best(n, argv, before=None, **kw):
    results = []
    for _ in range(n):
        if before:
            before()
        results.append(run(argv, **kw))
    return min(r[0] for r in results), min(r[1] for r in results)

def reference(tree):
    return f"find {tree} -type f -print0 | xargs -0 openssl dgst -sha256 >/dev/null"

def no_cache():
    plant()
    if os.path.exists(cache):
        os.unlink(cache)

print(f"CPU {cpu}; load average {os.getloadavg()[0]:.2f}")
for name, tree, n in (("20,000 files of 1-64 KiB", small, 5), ("6 files of 200 MiB", large, 3)):
    run([agent, "--scan", tree], env_base=base)  # warm the page cache
    run(reference(tree), shell=True)
    a, _ = best(n, [agent, "--scan", tree], before=no_cache, env_base=base)
    r, _ = best(n, reference(tree), before=plant, shell=True)
    print(f"--scan {name}, 1M signatures, no scan cache: agent {a:.3f} s   openssl {r:.3f} s   ratio {a / r:.2f} (target <= 1.0)")

n = 40
s1, rss1 = best(n, [agent, "--scan", empty], env_base=base)
s0, rss0 = best(n, [agent, "--scan", empty], env_base=plain)
sv, rssv = best(n, [agent, "--version"], env_base=plain)
sr, rssr = best(n, [f"{work}/open_mmap", f"{base}/var/signatures.idx"])
print(f"start-up (--scan of an empty directory), 1M signatures through the index: {s1 * 1e3:.2f} ms, "
      f"peak RSS {rss1 / 1024:.1f} MiB")
print(f"  default signature file: {s0 * 1e3:.2f} ms, peak RSS {rss0 / 1024:.1f} MiB; "
      f"--version {sv * 1e3:.2f} ms; open+mmap of the index {sr * 1e3:.2f} ms")
print(f"  1M / default: {s1 / s0:.2f} ({(s1 - s0) * 1e3:+.2f} ms, {(rss1 - rss0) / 1024:+.2f} MiB); "
      f"1M / open+mmap: {s1 / sr:.2f}")

# The second scan of the unchanged tree: the first runs without a cache and
# leaves one; the second uses it.
def first_scan():
    no_cache()
plant()
f, _ = best(5, [agent, "--scan", small], before=first_scan, env_base=base)
def keep_cache():
    plant()
    if not os.path.exists(cache):
        run([agent, "--scan", small], env_base=base)
        plant()
run([agent, "--scan", small], env_base=base)
s, _ = best(5, [agent, "--scan", small], before=keep_cache, env_base=base)
print(f"second --scan of the unchanged 20,000 files: {s:.3f} s; first (no cache) {f:.3f} s; ratio {s / f:.3f} (target <= 0.15)")

# What the second scan opens and reads, per kind of file.
plant()
log = f"{work}/strace.log"
env = dict(os.environ, HLV_BASE=base)
subprocess.run(["strace", "-f", "-qq", "-e", "trace=openat,openat2,read,pread64", "-o", log, agent, "--scan", small],
               env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
fds, opened, read = {}, {}, {}
def kind_of(path, line=""):
    if "O_DIRECTORY" in line:
        return "directory"
    if path.endswith(".com"):
        return "detection"
    if not path.startswith("/") or path.startswith(small):
        return "tree file"
    return "agent state" if path.startswith(base) else "library"
for line in open(log):
    m = re.search(r'open(?:at2?)?\([^"]*"([^"]*)".* = (\d+)$', line)
    if m:
        fds[m.group(2)] = m.group(1)
        k = kind_of(m.group(1), line)
        opened[k] = opened.get(k, 0) + 1
        continue
    m = re.search(r"(?:read|pread64)\((\d+),.* = (\d+)$", line)
    if m:
        k = kind_of(fds.get(m.group(1), "?"))
        read[k] = read.get(k, 0) + int(m.group(2))
print(f"  second scan (strace): files of the tree opened {opened.get('tree file', 0)}, bytes read from them "
      f"{read.get('tree file', 0)}; directories opened {opened.get('directory', 0)}; "
      f"the 5 planted detections read {read.get('detection', 0)} bytes; the agent's own files {read.get('agent state', 0)} bytes")
PY
rm -rf "$work/base/var/quarantine"/*
