#!/usr/bin/env bash
# Webhook delivery through server kills: a receiver that records what it
# gets by event id sees every detection of a run exactly once, with the
# server killed (SIGKILL) five times during the run, on SQLite and (when
# scripts/postgres-env can start it) PostgreSQL. bench/webhook_bench.py
# runs the server, the receiver and one simulated agent.
#
#   bench/webhook_bench.sh [DETECTIONS] [KILLS]     (default 2,000 and 5)
#
# Prints for each engine: sent (detections the server answered 200),
# received (distinct event ids), duplicates (ids received more than once),
# missing (sent but never received) and signatures that did not verify.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
scripts/deps >/dev/null
detections="${1:-2000}"
kills="${2:-5}"

build="$root/build/bench-server"
gen=()
command -v ninja >/dev/null && gen=(-G Ninja)
cmake -S . -B "$build" "${gen[@]}" -DCMAKE_BUILD_TYPE=Release -DAGENT_TESTS=OFF -DAGENT_BENCH=ON >/dev/null
cmake --build "$build" --target ruvuvaro-server -j "$(nproc)" >/dev/null
srv="$build/ruvuvaro-server"

work=$(mktemp -d /var/tmp/ruvuvaro-bench.XXXXXX)
# shellcheck source=../scripts/postgres-env
source "$root/scripts/postgres-env"
cleanup() {
  stop_postgres
  rm -rf "$work"
}
trap cleanup EXIT
start_postgres

status=0
BENCH_TMP="$work" python3 bench/webhook_bench.py --server "$srv" --detections "$detections" --kills "$kills" ||
  status=1
if [ -n "${RUVUVARO_TEST_PG:-}" ]; then
  psql -q "$RUVUVARO_TEST_PG" -c "CREATE DATABASE webhook_bench" >/dev/null
  BENCH_TMP="$work" python3 bench/webhook_bench.py --server "$srv" --db "${RUVUVARO_TEST_PG%/postgres}/webhook_bench" \
    --detections "$detections" --kills "$kills" || status=1
fi
exit "$status"
