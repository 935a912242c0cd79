#!/usr/bin/env bash
# The console's pages over a fleet of HOSTS hosts (default 10,000) and
# DETECTIONS detections (default 100,000) on SQLite and on
# PostgreSQL in one run: builds bench/console_bench.cc (release), runs it
# on a fresh SQLite file, then on an empty database of a throw-away
# PostgreSQL 15 cluster started here, and prints the mean time of each
# request side by side. The stylesheet is the reference (the HTTP floor
# under every page), measured in each run.
#
#   bench/console_bench.sh [MIN_TIME [HOSTS [DETECTIONS]]]
#       (MIN_TIME: seconds per benchmark, default 1)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
scripts/deps >/dev/null
min_time="${1:-1}"
export RUVUVARO_BENCH_HOSTS="${2:-10000}" RUVUVARO_BENCH_DETECTIONS="${3:-100000}"

build="$root/build/bench-server"
gen=()
command -v ninja >/dev/null && gen=(-G Ninja)
cmake -S . -B "$build" "${gen[@]}" -DCMAKE_BUILD_TYPE=Release -DAGENT_TESTS=OFF -DAGENT_BENCH=ON >/dev/null
cmake --build "$build" --target console_bench -j 2 >/dev/null

work=$(mktemp -d /var/tmp/ruvuvaro-bench.XXXXXX)
# shellcheck source=../scripts/postgres-env
source "$root/scripts/postgres-env"
cleanup() {
  stop_postgres
  rm -rf "$work"
}
trap cleanup EXIT
start_postgres

run() {  # engine name; the environment says which database
  "$build/console_bench" --benchmark_min_time="$min_time" --benchmark_format=csv >"$work/$1.csv" 2>"$work/$1.err" || {
    cat "$work/$1.err" >&2
    return 1
  }
}
run sqlite
engines=(sqlite)
if [ -n "${RUVUVARO_TEST_PG:-}" ]; then
  psql -q "$RUVUVARO_TEST_PG" -c "CREATE DATABASE console_bench" >/dev/null
  RUVUVARO_BENCH_PG="${RUVUVARO_TEST_PG%/postgres}/console_bench" run postgresql
  engines+=(postgresql)
fi

files=()
for e in "${engines[@]}"; do files+=("$work/$e.csv"); done
# Google Benchmark's CSV: name,iterations,real_time,cpu_time,time_unit,...
awk -F, -v engines="${engines[*]}" '
  FNR == 1 { file++ }
  $1 ~ /^"?BM_/ {
    name = $1; gsub(/"/, "", name); sub(/^BM_/, "", name)
    if (!(name in seen)) { seen[name] = 1; order[++n] = name }
    t[name, file] = sprintf("%.2f %s", $3, $5)
  }
  END {
    split(engines, e, " ")
    printf "%-20s", "request"
    for (i = 1; i in e; i++) printf " %14s", e[i]
    printf "\n"
    for (k = 1; k <= n; k++) {
      printf "%-20s", order[k]
      for (i = 1; i in e; i++) printf " %14s", t[order[k], i]
      printf "\n"
    }
  }' "${files[@]}"
