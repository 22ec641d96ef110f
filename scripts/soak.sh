#!/usr/bin/env bash
# Soak: many phone users at once for a long while against a private stack (its own
# MariaDB in a temporary folder, the reference backend, the server from build/bin), all
# on loopback. Prints a summary and exits non-zero when a check fails. Run by hand; it is
# not part of scripts/test.sh.
#   scripts/soak.sh [--minutes N] [--users N] [--keep-logs DIR] [other tests/soak/soak.mjs options]
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  cat <<TXT
usage: scripts/soak.sh [--minutes N] [--users N] [--keep-logs DIR] [soak.mjs options]
  --minutes N       how long the load lasts (default 20, or SOAK_MINUTES)
  --users N         virtual users (default 50, or SOAK_USERS)
  --keep-logs DIR   copy the server's, backend's and database's logs to DIR at the end
  anything else goes to tests/soak/soak.mjs, e.g. --think-min 50 --think-max 200,
  --logins demo:demo1234, --send-ratio 0.5, --json summary.json, --verbose
TXT
}

minutes=${SOAK_MINUTES:-20} users=${SOAK_USERS:-50} keep=""
extra=()
while [ $# -gt 0 ]; do
  case "$1" in
  --minutes) minutes=${2:?--minutes needs a value}; shift 2 ;;
  --minutes=*) minutes=${1#*=}; shift ;;
  --users) users=${2:?--users needs a value}; shift 2 ;;
  --users=*) users=${1#*=}; shift ;;
  --keep-logs) keep=${2:?--keep-logs needs a folder}; shift 2 ;;
  --keep-logs=*) keep=${1#*=}; shift ;;
  -h | --help) usage; exit 0 ;;
  *) extra+=("$1"); shift ;;
  esac
done
[[ "$minutes" =~ ^[0-9]+([.][0-9]+)?$ ]] || { echo "soak: --minutes must be a number" >&2; exit 2; }
[[ "$users" =~ ^[1-9][0-9]*$ ]] || { echo "soak: --users must be a whole number" >&2; exit 2; }

# A build that is already there is used as it is, so a build running meanwhile is left alone.
if [ ! -x build/bin/korvel-mobile ]; then
  scripts/setup.sh
fi
for tool in node mariadb mariadbd mariadb-install-db openssl curl setsid timeout; do
  command -v "$tool" >/dev/null || { echo "soak: $tool is missing; run scripts/setup.sh" >&2; exit 2; }
done

state=$(mktemp -d /tmp/korvel-soak.XXXXXX)
server_pid="" backend_pid="" db_started=0
cleanup() {
  set +e
  trap - INT TERM
  for pid in $server_pid $backend_pid; do kill "$pid" 2>/dev/null; done
  for pid in $server_pid $backend_pid; do
    for _ in $(seq 1 40); do kill -0 "$pid" 2>/dev/null || break; sleep 0.25; done
    kill -9 "$pid" 2>/dev/null
  done
  [ "$db_started" = 1 ] && scripts/mariadb.sh stop "$state/db" >/dev/null 2>&1
  if [ -n "$keep" ]; then
    mkdir -p "$keep"
    cp -r "$state/app/logs" "$keep/" 2>/dev/null
    cp "$state/server.log" "$state/backend.log" "$keep/" 2>/dev/null
    cp "$state/db/error.log" "$keep/mariadb-error.log" 2>/dev/null
    echo "soak: logs kept in $keep"
  fi
  rm -rf "$state"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Four free loopback ports below the ephemeral range: database, HTTP, HTTPS, backend.
ports_free() {
  node -e '
    const net = require("net");
    (async () => {
      for (const p of process.argv.slice(1).map(Number))
        await new Promise((ok, bad) => { const s = net.createServer(); s.once("error", bad); s.listen(p, "127.0.0.1", () => s.close(ok)); });
    })().then(() => process.exit(0), () => process.exit(1));' "$@"
}
dbport=""
for _ in $(seq 1 20); do
  p=$((20000 + RANDOM % 12000))
  if ports_free "$p" $((p + 1)) $((p + 2)) $((p + 3)); then dbport=$p; break; fi
done
[ -n "$dbport" ] || { echo "soak: no free ports found" >&2; exit 2; }
http=$((dbport + 1)) https=$((dbport + 2)) backend=$((dbport + 3))

# The stack runs in sessions of its own: Ctrl-C reaches the load script, which then ends
# its users and still checks the data, and this script stops the stack afterwards.
echo "soak: private MariaDB on 127.0.0.1:$dbport in $state"
db_started=1
setsid scripts/mariadb.sh start "$state/db" "$dbport" </dev/null >"$state/mariadb-start.log" 2>&1 ||
  { cat "$state/mariadb-start.log" >&2; echo "soak: MariaDB did not start" >&2; exit 2; }

app=$state/app
mkdir -p "$app"
cp -r build/bin/. "$app/"
rm -rf "$app/logs"
scripts/write-config.sh "$app" "$dbport" "$http" "$https" "$backend" "$state/stack"
chmod 600 "$app/db.ini" "$app/backend.ini"
# Loopback only.
sed -i 's/^\[KorvelMobile\]$/[KorvelMobile]\nBindAddress=127.0.0.1/' "$app/server.ini"
setsid "$app/korvel-backend" "$app/backend.ini" </dev/null >"$state/backend.log" 2>&1 &
backend_pid=$!
(cd "$app" && exec setsid ./korvel-mobile -GUI </dev/null >"$state/server.log" 2>&1) &
server_pid=$!
url="http://127.0.0.1:$http/korvel/"
up=0
for _ in $(seq 1 60); do
  if curl -s -m 5 -o /dev/null "$url"; then up=1; break; fi
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.5
done
if [ "$up" != 1 ]; then
  echo "soak: the server did not answer at $url" >&2
  tail -n 20 "$state/server.log" "$state/backend.log" >&2
  exit 2
fi
echo "soak: server $url (pid $server_pid), backend 127.0.0.1:$backend"

# The load script bounds itself; this bound is the last resort.
limit=$(awk -v m="$minutes" 'BEGIN { printf "%d", m * 60 + 900 }')
interrupted=0
trap 'interrupted=1' INT
set +e
KORVEL_URL=$url KORVEL_DB_SOCKET=$state/db/sock KORVEL_DB_PORT=$dbport KORVEL_APP_DIR=$app \
  KORVEL_SERVER_PID=$server_pid \
  timeout --foreground -k 30 "$limit" node tests/soak/soak.mjs --minutes "$minutes" --users "$users" "${extra[@]}"
rc=$?
set -e
trap 'exit 130' INT
if ! kill -0 "$server_pid" 2>/dev/null; then
  echo "soak: the server is no longer running; last lines of its output:" >&2
  tail -n 20 "$state/server.log" >&2
  [ "$rc" = 0 ] && rc=1
fi
if [ "$interrupted" = 1 ]; then
  echo "soak: interrupted; the summary above covers the time until then"
  [ "$rc" = 0 ] && rc=130
fi
case "$rc" in
0) echo "soak: all checks passed" ;;
130) ;;
1) echo "soak: a check failed" ;;
124 | 137) echo "soak: stopped after the time limit of $limit s" ;;
*) echo "soak: the load script ended with code $rc" ;;
esac
exit "$rc"
