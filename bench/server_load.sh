#!/usr/bin/env bash
# Load on the management server as agents make it (a new connection for
# every request), on SQLite and on PostgreSQL, beside two bare responders
# with a fixed reply measured in the same run: one on the server's own HTTP
# layer (server/web.h, libmicrohttpd: the floor of what the server can do
# on this machine) and one on cpp-httplib, the library the server was
# served by before (the old layer's floor, for the comparison). The load
# generator runs on the same machine and takes its share of the CPU.
#
#   bench/server_load.sh [SECONDS]     (default 10 s for each timed run)
#
# Prints, for each: 10,000 enrolments (seconds), sustained heartbeats/s (as
# fast as 48 senders go), p50/p99 latency at an offered 1,000 heartbeats/s,
# detections/s, and the server's peak resident memory after 100,000 hosts
# have enrolled and each sent a heartbeat.
# shellcheck source=bench/server_common.sh
source "$(dirname "$0")/server_common.sh"
secs="${1:-10}"
bench_server_build ruvuvaro-server server_load
bench_postgres

value() { sed -n "s/.* $1=\([^ ]*\).*/\1/p; s/^$1=\([^ ]*\).*/\1/p" <<<"$2" | head -1; }
peak_kib() { sed -n 's/VmHWM:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$1/status"; }

declare -A result
measure() {  # name, then the server's options
  local name=$1
  shift
  serve "$@"
  local t0 t1 r
  t0=$(date +%s.%N)
  "$load" enrol "$url" 10000 "$work/ids-$name" >/dev/null
  t1=$(date +%s.%N)
  result[$name.enrol]=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }')
  r=$("$load" heartbeat "$url" "$work/ids-$name" 0 "$secs")
  result[$name.hb]=$(value per_second "$r")
  r=$("$load" heartbeat "$url" "$work/ids-$name" 1000 "$secs")
  result[$name.p50]=$(value p50_ms "$r")
  result[$name.p99]=$(value p99_ms "$r")
  result[$name.hbfail]=$(value failed "$r")
  r=$("$load" detection "$url" "$work/ids-$name" 0 "$secs")
  result[$name.det]=$(value per_second "$r")
  "$load" enrol "$url" 90000 "$work/more-$name" >/dev/null
  cat "$work/ids-$name" "$work/more-$name" >"$work/all-$name"
  "$load" heartbeat "$url" "$work/all-$name" 0 0 >/dev/null
  result[$name.rss]=$(( $(peak_kib "$server_pid") / 1024 ))
  stop_server
}

# The floors: bare responders, on the old library and on the new layer.
floor() {  # name, responder kind
  local port=$((30000 + RANDOM % 20000))
  "$load" "$2" "$port" &
  pids+=("$!")
  local pid=$!
  sleep 0.5
  printf 'x y\n' >"$work/ids-$1"
  r=$("$load" heartbeat "http://127.0.0.1:$port" "$work/ids-$1" 0 "$secs")
  result[$1.hb]=$(value per_second "$r")
  r=$("$load" heartbeat "http://127.0.0.1:$port" "$work/ids-$1" 1000 "$secs")
  result[$1.p50]=$(value p50_ms "$r")
  result[$1.p99]=$(value p99_ms "$r")
  result[$1.hbfail]=$(value failed "$r")
  kill -TERM "$pid"
  wait "$pid" 2>/dev/null || true
}
floor floor responder-web
floor httplib responder

measure sqlite --data "$work/sqlite"
engines=(sqlite)
if [ -n "${RUVUVARO_TEST_PG:-}" ]; then
  psql -q "$RUVUVARO_TEST_PG" -c "CREATE DATABASE bench" >/dev/null
  measure postgresql --data "$work/pg" --db "${RUVUVARO_TEST_PG%/postgres}/bench"
  engines+=(postgresql)
fi

printf '%-12s %11s %8s %8s %8s %8s %12s %9s %8s\n' engine heartbeat/s "x floor" p50_ms p99_ms failed \
  "10k enrol s" detect/s "RSS MiB"
printf '%-12s %11s %8s %8s %8s %8s %12s %9s %8s\n' floor "${result[floor.hb]}" 1.00 "${result[floor.p50]}" \
  "${result[floor.p99]}" "${result[floor.hbfail]}" - - -
ratio=$(awk -v a="${result[httplib.hb]}" -v b="${result[floor.hb]}" 'BEGIN { printf "%.2f", a / b }')
printf '%-12s %11s %8s %8s %8s %8s %12s %9s %8s\n' old-floor "${result[httplib.hb]}" "$ratio" "${result[httplib.p50]}" \
  "${result[httplib.p99]}" "${result[httplib.hbfail]}" - - -
for e in "${engines[@]}"; do
  ratio=$(awk -v a="${result[$e.hb]}" -v b="${result[floor.hb]}" 'BEGIN { printf "%.2f", a / b }')
  printf '%-12s %11s %8s %8s %8s %8s %12s %9s %8s\n' "$e" "${result[$e.hb]}" "$ratio" "${result[$e.p50]}" \
    "${result[$e.p99]}" "${result[$e.hbfail]}" "${result[$e.enrol]}" "${result[$e.det]}" "${result[$e.rss]}"
done
echo "(floor: a bare responder on the server's HTTP layer; old-floor: the same on cpp-httplib, which served"
echo " the server before; x floor: heartbeats/s against the floor's."
echo " p50/p99/failed: at an offered 1,000 heartbeats/s for $secs s; heartbeat/s and detect/s: as fast as"
echo " 48 senders go; RSS: peak with 100,000 hosts enrolled, each after one heartbeat)"
