#!/usr/bin/env bash
# Sets everything up, checks formatting and layering, then runs every test: unit and
# integration tests (CTest) against a private MariaDB and the reference backend, then
# the browser tests in Chromium, then the Debian package (scripts/test-package.sh).
#
#   scripts/test.sh                      the above
#   scripts/test.sh --sanitize=address   instead: the CTest suite built with AddressSanitizer
#                                        and UBSan (build-asan/), no browser tests
#   scripts/test.sh --sanitize=thread    the same with ThreadSanitizer (build-tsan/)
#
# Under CI (CI=true) the plain run goes on with the AddressSanitizer suite and a short fuzz
# pass (scripts/fuzz.sh, KORVEL_CI_FUZZ_SECONDS per target, 20 by default).
set -euo pipefail
cd "$(dirname "$0")/.."
sanitize=""
for arg in "$@"; do
  case "$arg" in
  --sanitize=address | --sanitize=thread) sanitize=${arg#--sanitize=} ;;
  *)
    echo "usage: scripts/test.sh [--sanitize=address|--sanitize=thread]" >&2
    exit 2
    ;;
  esac
done
in_ci=""
case "${CI:-}" in true | TRUE | True | 1) in_ci=1 ;; esac

scripts/setup.sh
scripts/check-format.sh
scripts/check-layers.sh
state=$(mktemp -d /tmp/korvel-test.XXXXXX)
db=""
cleanup() {
  [ -n "${server_pid:-}" ] && kill "$server_pid" 2>/dev/null || true
  [ -n "${backend_pid:-}" ] && kill "$backend_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  [ -n "$db" ] && { scripts/mariadb.sh stop "$db" || true; }
  rm -rf "$state"
}
trap cleanup EXIT

# A fresh private MariaDB for a suite (each suite expects the demo data as loaded).
start_db() {
  [ -n "$db" ] && scripts/mariadb.sh stop "$db"
  db=$state/db-$1
  # Below the kernel's range for outgoing connections (32768 and up), so no client takes them.
  dbport=$((20000 + RANDOM % 12000))
  scripts/mariadb.sh start "$db" "$dbport"
  export KORVEL_TEST_DB_PORT=$dbport KORVEL_TEST_DB_SOCKET=$db/sock
}
export KORVEL_TEST_SQL=$PWD/deploy/sql

# The CTest suite built with a sanitizer in a folder of its own. Every process the tests
# start (the server and the backend under test too) writes its reports to $state/sanitizer,
# so a fault in a child whose output nobody reads still fails the run.
sanitized_suite() {
  local kind=$1 dir
  [ "$kind" = address ] && dir=build-asan || dir=build-tsan
  local started=$SECONDS
  # Warnings are the plain build's job: GCC warns falsely about instrumented code
  # (-Wmaybe-uninitialized inside libstdc++), so -Werror stays off here.
  cmake -S . -B "$dir" -DKORVEL_SANITIZE="$kind" -DKORVEL_WERROR=OFF -DCMAKE_BUILD_TYPE= >/dev/null || return 1
  cmake --build "$dir" -j"$(nproc)" || return 1
  echo "test: $dir built in $((SECONDS - started)) s"
  start_db "$kind" || return 1
  local reports=$state/sanitizer-$kind supp=$PWD/tests/sanitizers
  mkdir -p "$reports"
  local ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:log_path=$reports/asan"
  local UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan"
  local LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
  # ThreadSanitizer goes on after a report (the process still fails, exit code 66): every
  # race of a process is reported, and a test's fixtures still stop the processes it started.
  local TSAN_OPTIONS="halt_on_error=0:exitcode=66:second_deadlock_stack=1:log_path=$reports/tsan"
  [ -f "$supp/tsan.supp" ] && TSAN_OPTIONS="$TSAN_OPTIONS:suppressions=$supp/tsan.supp"
  export ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS TSAN_OPTIONS
  local status=0
  (
    export KORVEL_TEST_BIN=$PWD/$dir/bin
    cd "$dir" && ctest --output-on-failure -j2 --timeout 600
  ) || status=$?
  unset ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS TSAN_OPTIONS
  if compgen -G "$reports/*" >/dev/null; then
    for f in "$reports"/*; do
      echo "===== $(basename "$f")"
      cat "$f"
    done
    echo "test: the $kind sanitizer reported the faults above" >&2
    status=1
  fi
  echo "test: $kind sanitizer suite took $((SECONDS - started)) s in all"
  return "$status"
}

if [ -n "$sanitize" ]; then
  sanitized_suite "$sanitize"
  exit
fi

start_db plain
export KORVEL_TEST_BIN=$PWD/build/bin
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
KORVEL_URL="http://127.0.0.1:$http/korvel/" KORVEL_DB_SOCKET="$db/sock" node --test tests/e2e/

# The Debian package: built, checked, installed with dpkg on this machine and started from its
# installed files on private ports (against the same database and backend), removed, purged.
pkg=(scripts/test-package.sh "$state/package" "$dbport" "$backend" $((dbport + 4)))
if [ "$(id -u)" -eq 0 ]; then "${pkg[@]}"; else sudo "${pkg[@]}"; fi

if [ -n "$in_ci" ]; then
  kill "$server_pid" "$backend_pid" 2>/dev/null || true
  wait "$server_pid" "$backend_pid" 2>/dev/null || true
  server_pid="" backend_pid=""
  failed=0
  sanitized_suite address || failed=1
  scripts/fuzz.sh "${KORVEL_CI_FUZZ_SECONDS:-20}" || failed=1
  exit "$failed"
fi
