#!/usr/bin/env bash
# Sets everything up, checks formatting and layering, then runs every test: unit and
# integration tests (CTest) against a private MariaDB and the reference backend, then
# the browser tests in Chromium.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/check-format.sh
scripts/check-layers.sh
state=$(mktemp -d /tmp/korvel-test.XXXXXX)
# Below the kernel's range for outgoing connections (32768 and up), so no client takes them.
dbport=$((20000 + RANDOM % 12000))
cleanup() {
  [ -n "${server_pid:-}" ] && kill "$server_pid" 2>/dev/null || true
  [ -n "${backend_pid:-}" ] && kill "$backend_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  scripts/mariadb.sh stop "$state/db" || true
  rm -rf "$state"
}
trap cleanup EXIT
scripts/mariadb.sh start "$state/db" "$dbport"
export KORVEL_TEST_DB_PORT=$dbport KORVEL_TEST_DB_SOCKET=$state/db/sock KORVEL_TEST_BIN=$PWD/build/bin
export KORVEL_TEST_SQL=$PWD/deploy/sql
(cd build && ctest --output-on-failure -j2 --timeout 300)

# Browser tests against the whole stack.
app=$state/app
mkdir -p "$app"
cp -r build/bin/. "$app/"
http=$((dbport + 1)) https=$((dbport + 2)) backend=$((dbport + 3))
scripts/write-config.sh "$app" "$dbport" "$http" "$https" "$backend" "$state/stack"
"$app/korvel-backend" "$app/backend.ini" >"$state/backend.log" 2>&1 &
backend_pid=$!
"$app/korvel-mobile" -GUI >"$state/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 1 60); do curl -s -o /dev/null "http://127.0.0.1:$http/korvel/" && break; sleep 0.5; done
KORVEL_URL="http://127.0.0.1:$http/korvel/" KORVEL_DB_SOCKET="$state/db/sock" node --test tests/e2e/
