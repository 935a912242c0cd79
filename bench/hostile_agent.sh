#!/usr/bin/env bash
# One agent sends every malformed text there is, on SQLite and on
# PostgreSQL, while other hosts send their heartbeats: the whole server
# process, over HTTP, with curl as the agents.
#
#   bench/hostile_agent.sh [ROUNDS]     (default 20 rounds of heartbeats)
#
# The hostile agent enrols with a host name, version and platform that are
# not UTF-8 (0xff 0xfe; the overlong C0 AF; the CESU-8 surrogate ED A0 80),
# sends heartbeats with such bytes in every text member and in a member's
# name, with counters past 64 bits and reports_dropped of 2^63-1 and then 1,
# and detection reports with such a threat, path and action; once before
# the others start and again in every round. Meanwhile GOOD hosts send a
# heartbeat a round (scanned = the round's number); the last round goes
# just before SIGTERM, so its states are the ones pending at the stop.
#
# Prints, for each engine: the hostile agent's requests and how many got
# 200, whether it enrolled, the good hosts' heartbeats sent and accepted,
# and how many good hosts' last states were lost (not in the database after
# the stop). The run passes when every hostile request got 200 and no state
# was lost (exit 0), else it exits 1.
# shellcheck source=bench/server_common.sh
source "$(dirname "$0")/server_common.sh"
rounds="${1:-20}"
good=20
bench_server_build ruvuvaro-server
bench_postgres

# POSTs the bytes of file $2 to /api/$1; the status on standard output, the
# reply in $work/reply.
post() { curl -s -o "$work/reply" -w '%{http_code}' -H 'Content-Type: application/json' --data-binary "@$2" "$url/api/$1"; }
member() { sed -n "s/.*\"$1\":\"\([^\"]*\)\".*/\1/p" "$work/reply"; }

# The texts that are not UTF-8.
bad=($'\xff\xfe' $'\xc0\xaf' $'\xed\xa0\x80')

hostile_sent=0
hostile_ok=0
hostile() {  # one round of the hostile agent: every text, every request
  local b st f="$work/hostile.json"
  for b in "${bad[@]}"; do
    local q="\"$b\"" texts
    texts="\"hostname\":$q,\"version\":$q,\"platform\":$q"
    for dropped in 9223372036854775807 1; do
      printf '{"install_id":"%s","token":"%s",%s,"last_quick":%s,"last_full":%s,"update_state":%s,"x%s":%s,"scanned":99999999999999999999,"reports_dropped":%s}' \
        "$hid" "$htok" "$texts" "$q" "$q" "$q" "$b" "$q" "$dropped" >"$f"
      st=$(post heartbeat "$f")
      hostile_sent=$((hostile_sent + 1))
      [ "$st" = 200 ] && hostile_ok=$((hostile_ok + 1))
    done
    printf '{"install_id":"%s","token":"%s","threat":%s,"path":"/tmp/%s","action":%s}' "$hid" "$htok" "$q" "$b" "$q" >"$f"
    st=$(post detection "$f")
    hostile_sent=$((hostile_sent + 1))
    [ "$st" = 200 ] && hostile_ok=$((hostile_ok + 1))
  done
}

declare -A result
run() {  # name, then the server's options
  local name=$1
  shift
  serve --flush-interval 1 "$@"
  hostile_sent=0 hostile_ok=0
  # The hostile agent enrols once with each kind of bad text; it goes on as
  # the last of them.
  local b enrolled=0
  for b in "${bad[@]}"; do
    printf '{"hostname":"%s","version":"%s","platform":"%s"}' "$b" "$b" "$b" >"$work/reg.json"
    st=$(post register "$work/reg.json")
    hostile_sent=$((hostile_sent + 1))
    if [ "$st" = 200 ]; then
      hostile_ok=$((hostile_ok + 1))
      enrolled=$((enrolled + 1))
      hid=$(member install_id) htok=$(member token)
    fi
  done
  [ "$enrolled" -gt 0 ] || { echo "$name: the hostile agent could not enrol" >&2; return 1; }
  local ids=() toks=() i r sent=0 accepted=0
  for i in $(seq "$good"); do
    printf '{"hostname":"good-%02d","version":"1.14.0","platform":"linux"}' "$i" >"$work/reg.json"
    [ "$(post register "$work/reg.json")" = 200 ] || { echo "$name: good-$i could not enrol" >&2; return 1; }
    ids+=("$(member install_id)")
    toks+=("$(member token)")
  done
  hostile
  for r in $(seq "$rounds"); do
    for i in "${!ids[@]}"; do
      printf '{"install_id":"%s","token":"%s","hostname":"good-%02d","version":"1.14.0","platform":"linux","sigs_version":1,"scanned":%d,"detected":0,"last_quick":"","last_full":"","reports_dropped":0}' \
        "${ids[$i]}" "${toks[$i]}" "$((i + 1))" "$r" >"$work/hb.json"
      sent=$((sent + 1))
      [ "$(post heartbeat "$work/hb.json")" = 200 ] && accepted=$((accepted + 1))
    done
    hostile
    [ "$r" -lt "$rounds" ] && sleep 0.5
  done
  stop_server
  local status=$server_status
  # The good hosts whose last state is not in the database.
  local lost
  lost=$("$srv" hosts --json "$@" | python3 -c '
import json, sys
rounds = int(sys.argv[1])
hosts = [h for h in json.load(sys.stdin) if h["hostname"].startswith("good-")]
print(sum(1 for h in hosts if h["scanned"] != rounds) + int(sys.argv[2]) - len(hosts))
' "$rounds" "$good")
  result[$name]="$hostile_sent $hostile_ok $enrolled $sent $accepted $lost $status"
}

run sqlite --data "$work/sqlite"
engines=(sqlite)
psql -q "$RUVUVARO_TEST_PG" -c "CREATE DATABASE hostile" >/dev/null
run postgresql --data "$work/pg" --db "${RUVUVARO_TEST_PG%/postgres}/hostile"
engines+=(postgresql)

printf '%-12s %15s %13s %10s %13s %12s %10s\n' engine "hostile sent" "hostile 200" "enrolled" "good beats" \
  "good 200" "lost"
pass=0
for e in "${engines[@]}"; do
  read -r hs hk en gs ga lost status <<<"${result[$e]}"
  printf '%-12s %15s %13s %10s %13s %12s %10s\n' "$e" "$hs" "$hk" "$en/3" "$gs" "$ga" "$lost"
  if [ "$hs" != "$hk" ] || [ "$gs" != "$ga" ] || [ "$lost" != 0 ] || [ "$status" != 0 ]; then pass=1; fi
done
echo "($good good hosts, $rounds rounds 0.5 s apart, flushes every 1 s, the last round pending at SIGTERM;"
echo " lost: good hosts whose last heartbeat is not in the database after the stop)"
exit $pass
