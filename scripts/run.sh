#!/usr/bin/env bash
# Sets everything up, then runs the demo: a private MariaDB (data kept in run/ between
# runs), the reference backend and the server. Ctrl-C stops all three.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
state=$PWD/run
bin=$PWD/build/bin
scripts/mariadb.sh start "$state/db" 3407
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  scripts/mariadb.sh stop "$state/db"
}
trap cleanup EXIT INT TERM
scripts/write-config.sh "$bin" 3407 8888 8889 8890 "$state"
"$bin/korvel-backend" "$bin/backend.ini" &
pids+=($!)
sleep 0.5
cat <<TXT

Korvel Mobile demo
  Open   http://localhost:8888/korvel/   (or https://localhost:8889/korvel/, self-signed)
  Logins demo / demo1234   (two companies)
         ana / ana12345    (English, one company)
         nocomp / nocomp123 (no company yet; activate RFC LOG850505CD2 with code ALTA-2026)
  Mail the backend would send: mariadb --socket=run/db/sock -uroot -e 'SELECT * FROM korvel_global.backend_outbox'
  Ctrl-C stops the server, the backend and the database.

TXT
"$bin/korvel-mobile" -GUI &
pids+=($!)
wait "${pids[1]}"
