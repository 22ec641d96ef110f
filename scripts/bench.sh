#!/usr/bin/env bash
# Benchmarks against a private stack (its own MariaDB in a temporary folder, the reference
# backend, the server, and a bare POCO engine as a process of its own), all on loopback.
# Prints figures and ratios measured in one run, with the machine's load; asserts nothing.
# Run by hand; not part of the tests.
#   scripts/bench.sh [--seconds S] [--rounds N] [--clients "10 50 200"] [--pool N] [--workers N]
#                    [--handoff-mb M] [--handoffs K] [--skip-phone] [--skip-upload] [--json FILE] [--bin DIR]
#                    [--port P]
#   scripts/bench.sh --list-sizes "10 1000 10000 100000" [--seconds S] [--bin DIR] [--port P]
# The load comes from wrk (tests/bench/sessions.lua: every request in flight carries its own
# logged-in session from a pool of --pool sessions made over HTTP). The list page and the
# bare engine alternate in rounds of S seconds (default 5), N rounds (default 5) at each
# number of connections; tests/bench/rounds.mjs reads CPU time and context switches of the
# server, MariaDB and the bare engine from /proc around every run and prints medians and
# ranges, the memory per logged-in session, the upload hand-off to the backend and the
# phone's cold login, then one table of the figures and their targets (--json: all of it).
# --workers sets the server's MaxWorkers for the run (server.ini's default otherwise).
# --bin takes the programs from another build folder (build/bin otherwise); --port sets the
# first of the five ports the stack takes (random otherwise).
# --list-sizes measures only the request list, for the demo user holding each number of
# requests in its first company in turn: server and MariaDB CPU and bytes per view.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="" rounds=5 clients="10 50 200" pool=400 handoff=100 handoffs=2 json="" bin=build/bin port=""
phone=1 upload=1 workers="" sizes=""
usage="usage: scripts/bench.sh [--seconds S] [--rounds N] [--clients \"C ...\"] [--pool N] [--workers N]
       [--handoff-mb M] [--handoffs K] [--skip-phone] [--skip-upload] [--json FILE] [--bin DIR] [--port P]
       scripts/bench.sh --list-sizes \"N ...\" [--seconds S] [--bin DIR] [--port P]"
while [ $# -gt 0 ]; do
  case "$1" in
  --seconds) seconds=${2:?--seconds needs a value}; shift 2 ;;
  --rounds) rounds=${2:?--rounds needs a value}; shift 2 ;;
  --clients) clients=${2:?--clients needs a list of numbers}; shift 2 ;;
  --pool) pool=${2:?--pool needs a value}; shift 2 ;;
  --handoff-mb) handoff=${2:?--handoff-mb needs a value}; shift 2 ;;
  --handoffs) handoffs=${2:?--handoffs needs a value}; shift 2 ;;
  --json) json=$(realpath -m "${2:?--json needs a file}"); shift 2 ;;
  --bin) bin=$(realpath "${2:?--bin needs a folder}"); shift 2 ;;
  --port) port=${2:?--port needs a value}; shift 2 ;;
  --workers) workers=${2:?--workers needs a value}; shift 2 ;;
  --skip-phone) phone=0; shift ;;
  --skip-upload) upload=0; shift ;;
  --list-sizes) sizes=${2:?--list-sizes needs a list of numbers}; shift 2 ;;
  *) echo "$usage" >&2; exit 2 ;;
  esac
done
for n in $clients; do
  [ "$n" -ge 2 ] || { echo "bench.sh: every number of connections must be at least 2 (wrk's threads)" >&2; exit 2; }
  [ "$n" -le "$pool" ] || { echo "bench.sh: --pool ($pool) must hold a session for each of $n connections" >&2; exit 2; }
done
[ -n "$sizes" ] || command -v wrk >/dev/null || { echo "bench.sh: wrk is missing (scripts/setup.sh installs it)" >&2; exit 2; }
if [ ! -x "$bin/page-load" ] || [ ! -x "$bin/bare-engine" ]; then
  [ "$bin" = build/bin ] || { echo "bench.sh: $bin lacks the benchmark tools (configure with -DKORVEL_BENCH=ON)" >&2; exit 2; }
  scripts/setup.sh
fi

state=$(mktemp -d /tmp/korvel-bench.XXXXXX)
server_pid="" backend_pid="" bare_pid=""
cleanup() {
  set +e
  for pid in $server_pid $backend_pid $bare_pid; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  scripts/mariadb.sh stop "$state/db" >/dev/null 2>&1
  rm -rf "$state"
}
trap cleanup EXIT
dbport=${port:-$((20000 + RANDOM % 12000))}
scripts/mariadb.sh start "$state/db" "$dbport" >/dev/null
app=$state/app
mkdir -p "$app"
# The programs and the files beside them; the test programs stay behind.
find "$bin" -mindepth 1 -maxdepth 1 ! -name '*_tests' -exec cp -r {} "$app/" \;
http=$((dbport + 1)) https=$((dbport + 2)) backend=$((dbport + 3)) bare=$((dbport + 4))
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
"$app/bare-engine" "$bare" >"$state/bare.log" 2>&1 &
bare_pid=$!
for _ in $(seq 1 60); do curl -s -o /dev/null "http://127.0.0.1:$http/korvel/" && break; sleep 0.5; done
for _ in $(seq 1 20); do curl -s -o /dev/null "http://127.0.0.1:$bare/" && break; sleep 0.25; done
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
    "$app/page-load" "$origin" /korvel/ demo demo1234 --list-only --sessions 10 --seconds "${seconds:-10}" \
      --server-pid "$server_pid" --db-pid "$(cat "$state/db/mariadb.pid")" || true
  done
  echo "== load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
  exit 0
fi
args=(--bin "$app" --origin "$origin" --base /korvel/ --bare "http://127.0.0.1:$bare/" --state "$state"
  --server-pid "$server_pid" --db-pid "$(cat "$state/db/mariadb.pid")" --bare-pid "$bare_pid"
  --backend-pid "$backend_pid" --clients "$clients" --rounds "$rounds" --seconds "${seconds:-5}"
  --pool "$pool" --handoff-mb "$handoff" --handoffs "$handoffs")
[ "$phone" = 1 ] || args+=(--skip-phone)
[ "$upload" = 1 ] || args+=(--skip-upload)
[ -z "$json" ] || args+=(--json "$json")
node tests/bench/rounds.mjs "${args[@]}"
if [ "$upload" = 1 ]; then
  echo "== the server's memory during uploads"
  "$app/page-load" "$origin" /korvel/ demo demo1234 --upload-mb 100 --parallel 1 --server-pid "$server_pid" || true
  "$app/page-load" "$origin" /korvel/ demo demo1234 --upload-mb 25 --parallel 4 --server-pid "$server_pid" || true
fi
echo "== load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
