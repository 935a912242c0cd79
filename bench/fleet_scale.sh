#!/usr/bin/env bash
# A fleet at full size on PostgreSQL: a database seeded in the database
# itself (generate_series, no HTTP) with HOSTS hosts (10,000 of them in the
# group "lab") and DETECTIONS detections over the last 30 days, two server
# processes on it, and the load generator sending heartbeats for the hosts
# in random order to both; beside a bare responder on the server's HTTP
# layer (a fixed reply) measured in the same run.
#
#   bench/fleet_scale.sh [HOSTS [DETECTIONS [SECONDS]]]
#       (default 1000000 10000000 10; SECONDS for each timed run)
#
# Prints: the seeding time; heartbeats/s as fast as 48 senders go (the two
# servers together) against the responder's; p50/p99 at an offered 1,000
# heartbeats/s; each server's resident memory (now and peak) with the whole
# fleet cached and the time it took to load; and the console's dashboard,
# hosts page (first, after row 900,000 of the newest-first order or the
# last tenth of a smaller fleet, filtered by name) and the CSV of the
# 10,000 hosts of "lab", each the median of 5 requests.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
scripts/deps >/dev/null
hosts="${1:-1000000}"
detections="${2:-10000000}"
secs="${3:-10}"

build="$root/build/bench-server"
gen=()
command -v ninja >/dev/null && gen=(-G Ninja)
cmake -S . -B "$build" "${gen[@]}" -DCMAKE_BUILD_TYPE=Release -DAGENT_TESTS=OFF -DAGENT_BENCH=ON >/dev/null
cmake --build "$build" --target ruvuvaro-server server_load -j 2 >/dev/null
srv="$build/ruvuvaro-server"
load="$build/server_load"

work=$(mktemp -d /var/tmp/ruvuvaro-fleet.XXXXXX)
pids=()
# shellcheck source=../scripts/postgres-env
source "$root/scripts/postgres-env"
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  stop_postgres
  rm -rf "$work"
}
trap cleanup EXIT
start_postgres
[ -n "${RUVUVARO_TEST_PG:-}" ] || { echo "no PostgreSQL: nothing to measure" >&2; exit 1; }
sql() { psql -q -X -v ON_ERROR_STOP=1 "$db" "$@"; }
psql -q "$RUVUVARO_TEST_PG" -c "CREATE DATABASE fleet" >/dev/null
db="${RUVUVARO_TEST_PG%/postgres}/fleet"
"$srv" migrate --data "$work/a" --db "$db" >/dev/null

# --- The fleet, made in the database ----------------------------------------
# Host i: install id md5('host' || i), token 'tok' || i (its SHA-256 kept),
# last seen within the last 30 days (a tenth within the last 15 minutes).
# Detections are loaded without their indexes, which are built after, and
# counted per hour as the server counts them; the hosts' trigram indexes are
# dropped for the load and made again by a second migrate.
t0=$(date +%s.%N)
now=$(date +%s)
sql <<SQL
DROP INDEX IF EXISTS hosts_name_trgm; DROP INDEX IF EXISTS hosts_address_trgm;
INSERT INTO groups (name, scan_hours, created_at) VALUES ('lab', 4, 0);
INSERT INTO hosts (install_id, token_hash, group_id, hostname, address, version, platform, sigs_version,
                   first_seen, last_seen, state_at, protection)
SELECT md5('host' || i), encode(sha256(convert_to('tok' || i, 'UTF8')), 'hex'),
       CASE WHEN i <= 10000 THEN (SELECT id FROM groups WHERE name = 'lab') ELSE 1 END,
       'host-' || i, '10.' || (i / 65536) % 256 || '.' || (i / 256) % 256 || '.' || i % 256,
       CASE WHEN i % 10 = 0 THEN '1.13.0' ELSE '1.14.0' END, 'linux', 3, $now - 40 * 86400,
       CASE WHEN i % 10 = 0 THEN $now - (i % 900) ELSE $now - (i * 7919) % (30 * 86400) END, 0,
       CASE WHEN i % 7 = 0 THEN 'INACTIVE' ELSE 'ACTIVE' END
FROM generate_series(1::bigint, $hosts) AS i;
INSERT INTO host_days (day, install_id) SELECT last_seen / 86400, install_id FROM hosts;
DROP INDEX detections_received; DROP INDEX detections_host; DROP INDEX detections_threat;
INSERT INTO detections (install_id, hostname, address, received_at, threat, path, sha256, action)
SELECT md5('host' || (1 + i % $hosts)), 'host-' || (1 + i % $hosts), '10.0.0.1',
       $now - (i * 104729) % (30 * 86400), 'Threat.Family-' || (i * 31) % 50, '/home/user/file-' || i,
       '', 'quarantined'
FROM generate_series(1::bigint, $detections) AS i;
CREATE INDEX detections_received ON detections (received_at);
CREATE INDEX detections_host ON detections (install_id);
CREATE INDEX detections_threat ON detections (threat);
INSERT INTO detection_hours (hour, slot, n) SELECT received_at / 3600, 0, COUNT(*) FROM detections
  GROUP BY received_at / 3600;
SQL
"$srv" migrate --data "$work/a" --db "$db" >/dev/null
sql -c "VACUUM ANALYZE"
seeded=$(awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN { printf "%.0f", b - a }')
sql -At -c "SELECT install_id, 'tok' || substr(hostname, 6) FROM hosts" | tr '|' ' ' | shuf >"$work/ids"
printf 'ada-password-1\n' | "$srv" user add ada --role admin --data "$work/a" --db "$db" >/dev/null

# --- Two servers on it ----------------------------------------------------------
# Starts a server; its agents' URL in $url, its console's in $console.
serve() {  # data dir
  local log="$1.log"
  : >"$log"
  "$srv" serve --listen 127.0.0.1:0 --console-listen 127.0.0.1:0 --enrol-rate 0 --data "$1" --db "$db" 2>"$log" &
  pids+=("$!")
  server_pid=$!
  for _ in $(seq 600); do
    url=$(sed -n '/console listening/d; s/.*listening on //p' "$log" | head -1)
    console=$(sed -n 's/.*console listening on //p' "$log" | head -1)
    [ -n "$url" ] && [ -n "$console" ] && return 0
    sleep 0.1
  done
  cat "$log" >&2
  return 1
}
loaded() { grep -o 'fleet cache: [0-9]* hosts loaded in [0-9.]* s' "$1.log" | tail -1; }
serve "$work/a"; url_a=$url; console_a=$console; pid_a=$server_pid
serve "$work/b"; url_b=$url; pid_b=$server_pid
for d in a b; do
  for _ in $(seq 1200); do [ -n "$(loaded "$work/$d")" ] && break; sleep 0.1; done
done
kib() { sed -n "s/$2:[[:space:]]*\([0-9]*\) kB/\1/p" "/proc/$1/status"; }
value() { sed -n "s/.* $1=\([^ ]*\).*/\1/p; s/^$1=\([^ ]*\).*/\1/p" <<<"$2" | head -1; }

# --- The floor: a bare responder on the same HTTP layer --------------------------
port=$((30000 + RANDOM % 20000))
"$load" responder-web "$port" &
pids+=("$!")
floor_pid=$!
sleep 0.5
printf 'x y\n' >"$work/floor-ids"
r=$("$load" heartbeat "http://127.0.0.1:$port" "$work/floor-ids" 0 "$secs")
floor_hb=$(value per_second "$r")
kill -TERM "$floor_pid"; wait "$floor_pid" 2>/dev/null || true

both="$url_a,$url_b"
r=$("$load" heartbeat "$both" "$work/ids" 0 "$secs")
hb=$(value per_second "$r"); hb_failed=$(value failed "$r")
r=$("$load" heartbeat "$both" "$work/ids" 1000 "$secs")
p50=$(value p50_ms "$r"); p99=$(value p99_ms "$r"); p_failed=$(value failed "$r")

# --- The console -----------------------------------------------------------------
cookie=$(curl -s -o /dev/null -D - -H "Origin: $console_a" --data 'name=ada&password=ada-password-1' \
  "$console_a/login" | sed -n 's/^Set-Cookie: \([^;]*\).*/\1/ip')
median_ms() {  # path: the median of 5 requests, in ms
  for _ in 1 2 3 4 5; do
    curl -s -o /dev/null -w '%{time_total}\n' -H "Cookie: $cookie" "$console_a$1"
  done | sort -n | sed -n 3p | awk '{ printf "%.0f", $1 * 1000 }'
}
row=$(( hosts >= 1000000 ? 900000 : hosts * 9 / 10 ))
cursor=$(sql -At -c "SELECT last_seen || '.' || install_id FROM hosts ORDER BY last_seen DESC, install_id DESC
                     OFFSET $row LIMIT 1")
dash=$(median_ms /)
first=$(median_ms /hosts)
later=$(median_ms "/hosts?after=$cursor")
filtered=$(median_ms "/hosts?q=host-12345")
csv=$(median_ms "/hosts.csv?group=lab")

ratio=$(awk -v a="$hb" -v b="$floor_hb" 'BEGIN { printf "%.2f", a / b }')
echo "fleet: $hosts hosts, $detections detections, seeded in $seeded s; load $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-28s %10s %8s %8s %8s %8s\n' "" heartbeat/s "x floor" p50_ms p99_ms failed
printf '%-28s %10s %8s %8s %8s %8s\n' "bare responder" "$floor_hb" 1.00 - - -
printf '%-28s %10s %8s %8s %8s %8s\n' "two servers, PostgreSQL" "$hb" "$ratio" "$p50" "$p99" "$((hb_failed + p_failed))"
for d in a b; do
  pid=$([ $d = a ] && echo "$pid_a" || echo "$pid_b")
  echo "server $d: RSS $(( $(kib "$pid" VmRSS) / 1024 )) MiB (peak $(( $(kib "$pid" VmHWM) / 1024 )) MiB); $(loaded "$work/$d")"
done
echo "console (ms, median of 5): dashboard $dash; hosts first page $first, after row $row $later," \
  "filtered $filtered; CSV of the 10,000 hosts of lab $csv"
echo "(heartbeat/s: as fast as 48 senders go, for $secs s, the two servers together; p50/p99: at an offered"
echo " 1,000 heartbeats/s for $secs s; failed: requests not answered 200)"
