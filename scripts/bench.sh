#!/usr/bin/env bash
# Benchmarks against a private stack (its own MariaDB in a temporary folder, the reference
# backend, the server from build/bin), all on loopback. Prints figures and ratios measured
# in one run, with the machine's load; asserts nothing. Run by hand; not part of the tests.
#   scripts/bench.sh [--seconds S] [--workers N] [--skip-phone] [--skip-upload]
#   scripts/bench.sh --list-sizes "10 1000 10000 100000" [--seconds S]
# --workers sets the server's MaxWorkers for the run (server.ini's default otherwise).
# --list-sizes measures only the request list, for the demo user holding each number of
# requests in its first company in turn: server and MariaDB CPU and bytes per view.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=10 phone=1 upload=1 workers="" sizes=""
while [ $# -gt 0 ]; do
  case "$1" in
  --seconds) seconds=${2:?--seconds needs a value}; shift 2 ;;
  --workers) workers=${2:?--workers needs a value}; shift 2 ;;
  --skip-phone) phone=0; shift ;;
  --skip-upload) upload=0; shift ;;
  --list-sizes) sizes=${2:?--list-sizes needs a list of numbers}; shift 2 ;;
  *) echo "usage: scripts/bench.sh [--seconds S] [--workers N] [--skip-phone] [--skip-upload]" >&2; exit 2 ;;
  esac
done
[ -x build/bin/page-load ] || scripts/setup.sh

state=$(mktemp -d /tmp/korvel-bench.XXXXXX)
server_pid="" backend_pid=""
cleanup() {
  set +e
  for pid in $server_pid $backend_pid; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  scripts/mariadb.sh stop "$state/db" >/dev/null 2>&1
  rm -rf "$state"
}
trap cleanup EXIT
dbport=$((20000 + RANDOM % 12000))
scripts/mariadb.sh start "$state/db" "$dbport" >/dev/null
app=$state/app
mkdir -p "$app"
cp -r build/bin/. "$app/"
http=$((dbport + 1)) https=$((dbport + 2)) backend=$((dbport + 3))
scripts/write-config.sh "$app" "$dbport" "$http" "$https" "$backend" "$state/stack" >/dev/null
# Room for the benchmark's own sessions and uploads.
cat >>"$app/server.ini" <<INI
[KorvelMobile]
MaxSessionsPerAddress=5000
MaxConnectionsPerAddress=5000
UploadMaxMB=200
INI
[ -z "$workers" ] || echo "MaxWorkers=$workers" >>"$app/server.ini"
printf '[Backend]\nMaxFileMB=200\n' >>"$app/backend.ini"
"$app/korvel-backend" "$app/backend.ini" >"$state/backend.log" 2>&1 &
backend_pid=$!
"$app/korvel-mobile" -GUI >"$state/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 1 60); do curl -s -o /dev/null "http://127.0.0.1:$http/korvel/" && break; sleep 0.5; done
origin="http://127.0.0.1:$http"

echo "== $(date -u '+%F %T') UTC, $(nproc) CPUs, load average: $(cut -d' ' -f1-3 /proc/loadavg)"
if [ -n "$sizes" ]; then
  sql() { mariadb --no-defaults --socket="$state/db/sock" -uroot korvel_ent_norte -e "$1"; }
  mine="User_Id='U000000001' AND Company='CMP0000001' AND Process_Type='TrPayReq'"
  # Numbers 0..99999 from a digits table, for rows made in one statement.
  sql "CREATE TABLE bench_digits (d INT PRIMARY KEY); INSERT INTO bench_digits VALUES (0),(1),(2),(3),(4),(5),(6),(7),(8),(9);"
  for n in $sizes; do
    have=$(sql "SELECT COUNT(*) FROM process WHERE $mine" | tail -n 1)
    if [ "$n" -gt "$have" ]; then
      # Synthetic requests: a description, one of the statuses, a date a minute apart.
      sql "INSERT INTO process (Id, Process_Type, User_Id, Parameters_0, Parameters_1, Status, Last_Status_Info, Request_DateTime, Company)
           SELECT CONCAT('b', LPAD(k, 9, '0')), 'TrPayReq', 'U000000001', 'PI', CONCAT('Solicitud de prueba ', k),
                  ELT(1 + k % 4, 0, 9, 10, 12), '', TIMESTAMP('2020-01-01') + INTERVAL k MINUTE, 'CMP0000001'
           FROM (SELECT $have + a.d + 10 * b.d + 100 * c.d + 1000 * e.d + 10000 * f.d AS k
                 FROM bench_digits a, bench_digits b, bench_digits c, bench_digits e, bench_digits f) numbers
           WHERE k < $n"
    elif [ "$n" -lt "$have" ]; then
      sql "DELETE FROM process WHERE $mine ORDER BY Request_DateTime LIMIT $((have - n))"
    fi
    sql "ANALYZE TABLE process" >/dev/null
    echo "== the request list with $(sql "SELECT COUNT(*) FROM process WHERE $mine" | tail -n 1) requests, 10 keep-alive clients, load average: $(cut -d' ' -f1-3 /proc/loadavg)"
    "$app/page-load" "$origin" /korvel/ demo demo1234 --list-only --sessions 10 --seconds "$seconds" \
      --server-pid "$server_pid" --db-pid "$(cat "$state/db/mariadb.pid")" || true
  done
  echo "== load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
  exit 0
fi
echo "== list page and bare engine, 50 keep-alive clients"
"$app/page-load" "$origin" /korvel/ demo demo1234 --sessions 50 --seconds "$seconds" --server-pid "$server_pid" || true
echo "== the same, 200 keep-alive clients"
"$app/page-load" "$origin" /korvel/ demo demo1234 --sessions 200 --seconds "$seconds" --server-pid "$server_pid" || true
if [ "$upload" = 1 ]; then
  echo "== uploads"
  "$app/page-load" "$origin" /korvel/ demo demo1234 --upload-mb 100 --parallel 1 --server-pid "$server_pid" || true
  "$app/page-load" "$origin" /korvel/ demo demo1234 --upload-mb 25 --parallel 4 --server-pid "$server_pid" || true
fi
if [ "$phone" = 1 ]; then
  echo "== a phone on 3G (1.6 Mbit/s down, 750 kbit/s up, 300 ms), Chromium at 390x844"
  KORVEL_URL="$origin/korvel/" node tests/bench/phone.mjs
fi
echo "== load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
