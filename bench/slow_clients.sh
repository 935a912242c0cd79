#!/usr/bin/env bash
# Hostile clients against the management server (a Release build, on
# SQLite): 1,000 slow or idle connections on each port, spread over the
# loopback addresses 127.0.0.2-41, and what they do to a normal heartbeat
# and a console page (p99 against the same requests without them); a 1 GiB
# chunked body (the server's resident memory before and after); 250 MiB of
# header lines (how much the server takes before it answers and closes).
#
#   bench/slow_clients.sh
# shellcheck source=bench/server_common.sh
source "$(dirname "$0")/server_common.sh"
bench_server_build ruvuvaro-server server_load

# 2,000 connections and the script's own.
ulimit -n 8192

"$srv" serve --data "$work/data" --listen 127.0.0.1:0 --console-listen 127.0.0.1:0 --open-enrolment \
  2>"$work/serve.log" &
server_pid=$!
pids+=("$server_pid")
for _ in $(seq 100); do
  grep -q "console listening on" "$work/serve.log" && break
  sleep 0.1
done
agent_port=$(sed -n 's/.*] listening on http:\/\/127.0.0.1:\([0-9]*\).*/\1/p' "$work/serve.log")
console_port=$(sed -n 's/.*console listening on http:\/\/127.0.0.1:\([0-9]*\).*/\1/p' "$work/serve.log")
"$build/server_load" enrol "http://127.0.0.1:$agent_port" 1 "$work/ids" >/dev/null
read -r id token <"$work/ids"
python3 "$root/bench/slow_clients.py" "$agent_port" "$console_port" "$server_pid" "$id" "$token"
