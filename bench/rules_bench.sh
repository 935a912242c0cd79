#!/usr/bin/env bash
# Whole-process speed and memory of the agent with a real pattern rule set,
# each figure beside its reference measured in the same run:
#
#   1. `--scan` of the benchmark tree (bench/bench_tree.py: 20,000 files of 1
#      to 64 KiB) and of a read-only system tree (/usr by default, in a mount
#      namespace where it is read-only and nothing can be moved) with the
#      rules of RULES_DIR installed, against Debian's `yara -r -p 1` with the
#      same sources compiled by `yarac` (one namespace per file, the same
#      external variables defined empty), and against the agent's scan
#      without rules; pinned to one CPU, then on the whole machine;
#   2. the peak RSS of each agent scan (/usr/bin/time -f %M);
#   3. a second scan of the unchanged tree, through the scan cache;
#   4. `--status` against `--version` with the rules installed (neither
#      loads them).
#
#   bench/rules_bench.sh [work-dir]          (default: build/bench-data)
#   RULES_DIR=...  the rule sources (default: the signature-base set in
#                  ../shared/data/rules/signature-base/yara; copied into the
#                  work directory, never into the project)
#   SYSTEM_TREE=/usr  the read-only tree of the second comparison
#   CPU=0          the CPU of the pinned runs
#   SKIP_TREE=1    leave out the benchmark tree
#   PINNED_ONLY=1  leave out the runs on the whole machine (the whole of
#                  /usr pinned, against `yara -r -p 1`, is what the target
#                  is set on: SKIP_TREE=1 PINNED_ONLY=1 measures just that
#                  and the --status figure)
#   SIDE_BY_SIDE=CPU2  pinned runs of yara (on CPU) and of the agent with
#                  rules (on CPU2) at the same time, which halves the time
#                  of a long tree; compare their CPU times then
#
# Scan figures are the best of RUNS runs (default 3; the system tree once),
# with warm page caches. Run it as root (the mount namespace) on an
# otherwise idle machine.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
work="${1:-$root/build/bench-data}"
rules_src="${RULES_DIR:-$root/../shared/data/rules/signature-base/yara}"
system_tree="${SYSTEM_TREE:-/usr}"
cpu="${CPU:-0}"
runs="${RUNS:-3}"
mkdir -p "$work"
work="$(cd "$work" && pwd)"
command -v yara >/dev/null && command -v yarac >/dev/null || { echo "needs yara and yarac (scripts/deps)" >&2; exit 1; }

cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DAGENT_TESTS=OFF >/dev/null
cmake --build "$root/build/release" --target ruvuvaro -j "$(nproc)" >/dev/null
agent="$root/build/release/ruvuvaro"

tree="$work/small"
[ "${SKIP_TREE:-0}" = 1 ] && skip_tree=1 || skip_tree=0
if [ ! -f "$work/.ready-2" ]; then
  mkdir -p "$work/base/var"
  python3 "$root/bench/bench_tree.py" "$work/base/var/signatures.db" "$tree"
fi

with_rules="$work/rules-base"     # the agent's data with the rules installed
without="$work/rules-none"        # the same without rules
rm -rf "$with_rules" "$without"
mkdir -p "$with_rules/var/rules" "$with_rules/etc" "$without/var" "$without/etc"
# Rule verdicts are reported, never acted on, wherever the scan goes.
echo "heuristics=report" > "$with_rules/etc/config"
echo "heuristics=report" > "$without/etc/config"
cp "$rules_src"/*.yar "$rules_src"/*.yara "$with_rules/var/rules/" 2>/dev/null || true
sources=$(ls "$with_rules/var/rules" | wc -l)

# The reference: every source compiled by yarac into one file, each its own
# namespace, with the agent's external variables.
defs=(-d filename= -d filepath= -d extension= -d filetype= -d owner=)
ns_args=()
for f in "$with_rules/var/rules"/*; do
  n="$(basename "$f")"
  ns_args+=("${n%.*}:$f")
done
t0=$(date +%s.%N)
yarac "${defs[@]}" "${ns_args[@]}" "$work/rules.yarc" 2>"$work/yarac.err" || {
  echo "yarac refused the set (see $work/yarac.err)" >&2; exit 1; }
yarac_s=$(echo "$(date +%s.%N) - $t0" | bc)

# The agent compiles the set once (and says how many sources it left out).
t0=$(date +%s.%N)
HLV_BASE="$with_rules" "$agent" --scan "$with_rules/etc" 2>"$work/agent-compile.err" >/dev/null
agent_compile_s=$(echo "$(date +%s.%N) - $t0" | bc)
left_out=$(grep -o '([0-9]* left out)' "$work/agent-compile.err" | tr -dc 0-9)
compiled_mb=$(echo "scale=1; $(stat -c %s "$with_rules/var/rules/compiled.yarc") / 1048576" | bc)

# best N CMD...: the best wall time of N runs in seconds, the peak RSS (KiB)
# and the CPU time (user and system, seconds) of that run. The scan cache is
# removed before each run. The CPU time is what to compare on a machine that
# other work shares: a pinned process waiting for its CPU shows in the wall
# time only.
best() {
  local n="$1"; shift
  local b="" m="" c="" tag="${TAG:-}"
  for _ in $(seq "$n"); do
    [ -n "$tag" ] || rm -f "$with_rules/var/scan.cache" "$without/var/scan.cache"
    /usr/bin/time -f "%e %M %U %S" -o "$work/time$tag.out" "$@" >"$work/last$tag.out" 2>"$work/last$tag.err" || true
    read -r e k u s < <(tail -n 1 "$work/time$tag.out")
    if [ -z "$b" ] || [ "$(echo "$e < $b" | bc)" = 1 ]; then b="$e"; m="$k"; c="$(echo "$u + $s" | bc)"; fi
  done
  echo "$b $m $c"
}
ratio() { echo "scale=2; $1 / $2" | bc; }

# In a mount namespace where the tree is read-only: nothing found there can
# be moved, whatever the verdict.
ro=(unshare -m --propagation private sh -c 'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" && shift && exec "$@"'
    sh "$system_tree")

report() {  # name tree pin runs
  local name="$1" dir="$2" pin="$3" n="$4" wrap=()
  [ "$pin" = pinned ] && wrap=(taskset -c "$cpu")
  local rr=()
  [ "$dir" = "$system_tree" ] && rr=("${ro[@]}")
  local y y_rss y_cpu a a_rss a_cpu p p_rss p_cpu
  if [ "$pin" = pinned ] && [ -n "${SIDE_BY_SIDE:-}" ]; then
    # yara in the background on CPU, the agent here on CPU2, each with its
    # own output files; the scan cache removed once before both.
    rm -f "$with_rules/var/scan.cache" "$without/var/scan.cache"
    TAG=-yara best "$n" "${rr[@]}" "${wrap[@]}" yara -C -r -p 1 "${defs[@]}" "$work/rules.yarc" "$dir" \
      >"$work/yara.best" &
    local yara_pid=$!
    read -r a a_rss a_cpu <<<"$(TAG=-agent best "$n" "${rr[@]}" env HLV_BASE="$with_rules" \
      taskset -c "$SIDE_BY_SIDE" "$agent" --scan "$dir")"
    wait "$yara_pid"
    read -r y y_rss y_cpu <"$work/yara.best"
    cp "$work/last-agent.out" "$work/last.out"
    cp "$work/last-agent.err" "$work/last.err"
  else
    read -r y y_rss y_cpu <<<"$(best "$n" "${rr[@]}" "${wrap[@]}" yara -C -r -p 1 "${defs[@]}" "$work/rules.yarc" "$dir")"
    read -r a a_rss a_cpu <<<"$(best "$n" "${rr[@]}" env HLV_BASE="$with_rules" "${wrap[@]}" "$agent" --scan "$dir")"
  fi
  # What the scan found, and its summary (packaged files' rule verdicts are
  # voided by the package trust; anything left is listed here).
  grep -h 'DETECTED' "$work/last.err" | sed 's/^/    /' | head -20 || true
  grep -h '^scanned ' "$work/last.out" | sed 's/^/    agent+rules: /' || true
  read -r p p_rss p_cpu <<<"$(best "$n" "${rr[@]}" env HLV_BASE="$without" "${wrap[@]}" "$agent" --scan "$dir")"
  printf '%-30s agent+rules %7.2f s (%s MiB)  yara -p 1 %7.2f s (%s MiB)  ratio %s   without rules %6.2f s (%s MiB)\n' \
    "$name ($pin)" "$a" "$((a_rss / 1024))" "$y" "$((y_rss / 1024))" "$(ratio "$a" "$y")" "$p" "$((p_rss / 1024))"
  printf '%-30s CPU: agent+rules %7.2f s  yara -p 1 %7.2f s  ratio %s   without rules %6.2f s\n' \
    "" "$a_cpu" "$y_cpu" "$(ratio "$a_cpu" "$y_cpu")" "$p_cpu"
}

echo "rules: $sources files from $rules_src, $left_out left out by the agent (libyara $(yara --version));"
echo "       compiled by the agent in ${agent_compile_s%????} s ($compiled_mb MiB), by yarac in ${yarac_s%????} s"
cat "$work/yarac.err" | head -3
if [ "$skip_tree" = 0 ]; then
  report "tree (20,000 files)" "$tree" pinned "$runs"
  [ "${PINNED_ONLY:-0}" = 1 ] || report "tree (20,000 files)" "$tree" whole "$runs"
fi
report "$system_tree" "$system_tree" pinned 1
[ "${PINNED_ONLY:-0}" = 1 ] || report "$system_tree" "$system_tree" whole 1

# Rescan of the unchanged tree: the first scan fills the cache, the second
# reads it.
rm -f "$with_rules/var/scan.cache"
HLV_BASE="$with_rules" "$agent" --scan "$tree" >/dev/null 2>&1 || true
rescan=1000 rescan_rss=0
for _ in $(seq "$runs"); do
  /usr/bin/time -f "%e %M" -o "$work/time.out" env HLV_BASE="$with_rules" taskset -c "$cpu" "$agent" --scan "$tree" \
    >/dev/null 2>&1 || true
  read -r e k < <(tail -n 1 "$work/time.out")
  [ "$(echo "$e < $rescan" | bc)" = 1 ] && rescan="$e" && rescan_rss="$k"
done
echo "rescan through the cache (pinned): $rescan s ($((rescan_rss / 1024)) MiB)"

# --status against --version with the rules installed, best of 20 each.
t_of() {
  local b="" t0 t1
  for _ in $(seq 20); do
    t0=$(date +%s%N); HLV_BASE="$with_rules" taskset -c "$cpu" "$agent" "$1" >/dev/null 2>&1; t1=$(date +%s%N)
    if [ -z "$b" ] || [ $((t1 - t0)) -lt "$b" ]; then b=$((t1 - t0)); fi
  done
  echo "$b"
}
st=$(t_of --status); ve=$(t_of --version)
echo "--status $((st / 1000)) us, --version $((ve / 1000)) us: ratio $(ratio "$st" "$ve")"
