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
# shellcheck source=bench/server_common.sh
source "$(dirname "$0")/server_common.sh"
detections="${1:-2000}"
kills="${2:-5}"
bench_server_build ruvuvaro-server
bench_postgres

status=0
BENCH_TMP="$work" python3 bench/webhook_bench.py --server "$srv" --detections "$detections" --kills "$kills" ||
  status=1
if [ -n "${RUVUVARO_TEST_PG:-}" ]; then
  psql -q "$RUVUVARO_TEST_PG" -c "CREATE DATABASE webhook_bench" >/dev/null
  BENCH_TMP="$work" python3 bench/webhook_bench.py --server "$srv" --db "${RUVUVARO_TEST_PG%/postgres}/webhook_bench" \
    --detections "$detections" --kills "$kills" || status=1
fi
exit "$status"
