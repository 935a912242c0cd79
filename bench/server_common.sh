# shellcheck shell=bash disable=SC2034
# Sourced by the management server's benchmarks: what each of them needs
# before its own measurements.
#
#   bench_server_build TARGET...   the Release build of TARGET... (with the
#                                  benchmarks) in build/bench-server; sets
#                                  root, build, srv (the server) and load
#                                  (the load generator)
#   bench_postgres                 a throw-away PostgreSQL 15 cluster
#                                  (scripts/postgres-env), stopped at exit
#   serve OPTION...                `ruvuvaro-server serve` on the agents'
#                                  port of 127.0.0.1 with open enrolment
#                                  and no rate limit; its base URL in $url,
#                                  its pid in $server_pid
#   stop_server                    SIGTERM to $server_pid, and waits for it;
#                                  its exit status in $server_status
#
# A scratch directory ($work, under /var/tmp) and every process whose pid
# is in the array `pids` go at exit.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
build="$root/build/bench-server"
srv="$build/ruvuvaro-server"
load="$build/server_load"
work=$(mktemp -d /var/tmp/ruvuvaro-bench.XXXXXX)
pids=()
server_pid=""
bench_pg=""

bench_cleanup() {
  local p
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  [ -z "$bench_pg" ] || stop_postgres
  rm -rf "$work"
}
trap bench_cleanup EXIT

bench_server_build() {
  scripts/deps >/dev/null
  local gen=()
  command -v ninja >/dev/null && gen=(-G Ninja)
  cmake -S . -B "$build" "${gen[@]}" -DCMAKE_BUILD_TYPE=Release -DAGENT_TESTS=OFF -DAGENT_BENCH=ON >/dev/null
  cmake --build "$build" --target "$@" -j "$(nproc)" >/dev/null
}

bench_postgres() {
  # shellcheck source=../scripts/postgres-env
  source "$root/scripts/postgres-env"
  bench_pg=1
  start_postgres
}

serve() {
  local log="$work/serve-$#-$RANDOM.log"
  "$srv" serve --listen 127.0.0.1:0 --console-listen off --open-enrolment --enrol-rate 0 "$@" 2>"$log" &
  server_pid=$!
  pids+=("$server_pid")
  url=""
  for _ in $(seq 100); do
    url=$(sed -n 's/.*listening on //p' "$log")
    [ -n "$url" ] && return 0
    sleep 0.1
  done
  cat "$log" >&2
  return 1
}

stop_server() {
  kill -TERM "$server_pid"
  server_status=0
  wait "$server_pid" || server_status=$?
  local p kept=()
  for p in "${pids[@]}"; do [ "$p" = "$server_pid" ] || kept+=("$p"); done
  pids=("${kept[@]}")
  server_pid=""
}
