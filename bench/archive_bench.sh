#!/usr/bin/env bash
# Whole-process time and peak RSS of `ruvuvaro --scan` of the archives the
# limits must stop, each beside its reference measured in the same run: the
# same command over a plain file of the same size (the process's own cost).
#
#   bomb.zip        a 42.zip of our own: 16 x 16 x 64 MiB of zeros (16 GiB
#                   unpacked, 10 KiB packed), stopped by the ratio
#   sparse.tar.gz   a 10 GiB sparse member in a GNU tar, stopped by its size
#   zeros10g.zst    10 GiB of zeros in one zstd stream (no size said
#                   anywhere), stopped by the ratio while streaming
#
#   bench/archive_bench.sh [work-dir]   (default: build/bench-archives)
#
# Each runs twice: as installed, and with no package database
# (dpkg_admindir=/nonexistent), as a report-only verdict first reads the
# package database (about 0.2 s and 11 MiB here) to leave packaged archives
# unreported; the second run shows the archive walk alone.
#
# Target: each archive ends with Archive.LimitExceeded within 5 s and 64 MiB.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
work="${1:-$root/build/bench-archives}"
mkdir -p "$work"
work="$(cd "$work" && pwd)"

cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DAGENT_TESTS=OFF >/dev/null
cmake --build "$root/build/release" --target ruvuvaro -j 2 >/dev/null
agent="$root/build/release/ruvuvaro"

if [ ! -f "$work/files/.ready" ]; then
  rm -rf "$work/files"
  python3 "$root/tests/make_archives.py" "$work/files" --big
  touch "$work/files/.ready"
fi

python3 - "$agent" "$work" <<'PY'
import os, subprocess, sys, time

agent, work = sys.argv[1], sys.argv[2]
nodb = os.path.join(work, "base-nodb")
os.makedirs(os.path.join(nodb, "etc"), exist_ok=True)
with open(os.path.join(nodb, "etc", "config"), "w") as f:
    f.write("dpkg_admindir=/nonexistent\n")

def run(path, base):
    """Best of three: (seconds, peak RSS in MiB, standard error)."""
    best = None
    for _ in range(3):
        start = time.monotonic()
        env = dict(os.environ, HLV_BASE=base)
        p = subprocess.Popen([agent, "--scan", path], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        err = p.stderr.read().decode(errors="replace")
        _, status, usage = os.wait4(p.pid, 0)
        took = time.monotonic() - start
        rss = usage.ru_maxrss / 1024
        if best is None or took < best[0]:
            best = (took, rss, err)
    return best

print("%-30s %8s %9s %12s %8s  %s" % ("archive", "seconds", "peak MiB", "ref seconds", "ref MiB", "verdict"))
ok = True
for name, base in [(n, b) for b in (os.path.join(work, "base"), nodb)
                   for n in ("bomb.zip", "sparse.tar.gz", "zeros10g.zst")]:
    path = os.path.join(work, "files", name)
    plain = os.path.join(work, "plain-" + name)
    if not os.path.exists(plain) or os.path.getsize(plain) != os.path.getsize(path):
        with open(plain, "wb") as f:
            f.write(b"p" * os.path.getsize(path))
    took, rss, err = run(path, base)
    rtook, rrss, _ = run(plain, base)
    verdict = "Archive.LimitExceeded" if "DETECTED Archive.LimitExceeded" in err else "MISSING"
    fits = took <= 5 and rss <= 64 and verdict != "MISSING"
    ok = ok and fits
    label = name + ("" if base != nodb else " (no package db)")
    print("%-30s %8.2f %9.1f %12.2f %8.1f  %s (%.1fx time, %.1fx RSS of the reference)%s"
          % (label, took, rss, rtook, rrss, verdict, took / rtook, rss / rrss, "" if fits else "  OVER TARGET"))
sys.exit(0 if ok else 1)
PY
