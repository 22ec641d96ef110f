#!/usr/bin/env bash
# Benchmarks against a private stack (its own MariaDB in a temporary folder, the reference
# backend, the server from build/bin), all on loopback. Prints figures and ratios measured
# in one run, with the machine's load; asserts nothing. Run by hand; not part of the tests.
#   scripts/bench.sh [--seconds S] [--workers N] [--skip-phone] [--skip-upload]
# --workers sets the server's MaxWorkers for the run (server.ini's default otherwise).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=10 phone=1 upload=1 workers=""
while [ $# -gt 0 ]; do
  case "$1" in
  --seconds) seconds=${2:?--seconds needs a value}; shift 2 ;;
  --workers) workers=${2:?--workers needs a value}; shift 2 ;;
  --skip-phone) phone=0; shift ;;
  --skip-upload) upload=0; shift ;;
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
