#!/usr/bin/env bash
# A command given to a whole fleet: how long until 99 % of the hosts have
# it and have sent its result back, against the heartbeat interval, on
# SQLite and on PostgreSQL. The fleet is simulated by bench/server_load.cc
# ("fleet"): 1,000 hosts speaking the agent protocol, each with a heartbeat
# every INTERVAL seconds, phases spread over one interval, each answering a
# command at once. The command (`status`, for every host of the default
# group) is given one interval into the run, through `ruvuvaro-server
# command`, and the run goes on three intervals.
#
#   bench/commands_bench.sh [INTERVAL] [HOSTS]     (default 60 s, 1,000 hosts)
#
# Prints for each engine: results back of the hosts, the seconds until the
# first and the 99th percentile result, the seconds until the last, and the
# 99th percentile as a share of the interval (the target: 99 % within two
# intervals, a share of at most 2.00); failed heartbeats.
# shellcheck source=bench/server_common.sh
source "$(dirname "$0")/server_common.sh"
interval="${1:-60}"
hosts="${2:-1000}"
bench_server_build ruvuvaro-server server_load
bench_postgres

declare -A result
run() {  # name, then the options naming the database
  local name=$1
  shift
  serve --flush-interval 10 "$@"
  # Enrolments refused at full speed are made again: the fleet is whole.
  : >"$work/ids-$name"
  for _ in $(seq 10); do
    local have
    have=$(wc -l <"$work/ids-$name")
    [ "$have" -ge "$hosts" ] && break
    "$load" enrol "$url" "$((hosts - have))" "$work/more-$name" >/dev/null
    grep -v '^ *$' "$work/more-$name" | grep -v '^ ' >>"$work/ids-$name" || true
  done
  "$load" fleet "$url" "$work/ids-$name" "$interval" "$((interval * 4))" >"$work/fleet-$name" &
  local fleet_pid=$!
  sleep "$interval"
  local t0
  t0=$(date +%s%3N)
  "$srv" command status --group default "$@" >/dev/null
  wait "$fleet_pid"
  local failed
  failed=$(sed -n 's/^hosts=.* failed=\([0-9]*\).*/\1/p' "$work/fleet-$name")
  result[$name]=$(awk -v t0="$t0" '$1 == "result" { printf "%.3f\n", ($3 - t0) / 1000 }' "$work/fleet-$name" |
    sort -n | awk -v n="$(wc -l <"$work/ids-$name")" -v iv="$interval" -v failed="$failed" '
      { d[++k] = $1 }
      END {
        want = int(n * 0.99 + 0.999)
        p99 = k >= want ? d[want] : -1
        printf "%d/%d %.1f %.1f %.1f %.2f %d", k, n, d[1], p99, d[k], p99 / iv, failed
      }')
  stop_server
}

run sqlite --data "$work/sqlite"
engines=(sqlite)
if [ -n "${RUVUVARO_TEST_PG:-}" ]; then
  psql -q "$RUVUVARO_TEST_PG" -c "CREATE DATABASE bench" >/dev/null
  run postgresql --data "$work/pg" --db "${RUVUVARO_TEST_PG%/postgres}/bench"
  engines+=(postgresql)
fi

printf '%-12s %12s %8s %8s %8s %12s %8s\n' engine results first_s p99_s last_s "p99/interval" failed
for e in "${engines[@]}"; do
  read -r got first p99 last share failed <<<"${result[$e]}"
  printf '%-12s %12s %8s %8s %8s %12s %8s\n' "$e" "$got" "$first" "$p99" "$last" "$share" "$failed"
done
echo "($hosts hosts, a heartbeat every $interval s each; seconds from the command given to its results"
echo " taken by the server; p99/interval: the target is 99 % within two intervals, at most 2.00)"
