#!/usr/bin/env bash
# Two Korvel Mobile instances behind HAProxy on loopback, sharing one MariaDB and one
# reference backend (deploy/haproxy.cfg with the instances' addresses).
#   cluster.sh start STATE [DBPORT]   start everything; without DBPORT a private MariaDB in STATE/db
#   cluster.sh stop-instance STATE N  stop instance N (1 or 2) the way systemd does (SIGTERM)
#   cluster.sh stop STATE             stop everything started by "start"
# "start" prints KEY=VALUE lines (URL through HAProxy, M1/M2 the instances) and keeps them in
# STATE/cluster.env. The programs come from $KORVEL_TEST_BIN, or build/bin.
# The instances trust HAProxy (loopback) to name the client in X-Forwarded-For;
# KORVEL_MAX_SESSIONS_PER_ADDRESS, when set, is their MaxSessionsPerAddress (tests set it low);
# KORVEL_SESSION_TIMEOUT_SECONDS their SessionTimeoutSeconds (tests set it short).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cmd=$1 state=$(realpath -m "$2")
bin=${KORVEL_TEST_BIN:-$root/build/bin}

free_port() {
  local p
  while :; do
    # Below the kernel's range for outgoing connections (32768 and up), so no client takes it.
    p=$((20000 + RANDOM % 12000))
    ss -Htln "sport = :$p" | grep -q . || { echo "$p"; return; }
  done
}

wait_for() { # URL: until it answers 200, for up to 30 s
  for _ in $(seq 1 60); do
    [ "$(curl -s -o /dev/null -w '%{http_code}' "$1")" = 200 ] && return 0
    sleep 0.5
  done
  echo "cluster: $1 did not answer" >&2
  return 1
}

stop_pid() { # FILE: SIGTERM, then wait for the process to end (up to 30 s)
  [ -f "$1" ] || return 0
  local pid
  pid=$(cat "$1")
  kill -TERM "$pid" 2>/dev/null || { rm -f "$1"; return 0; }
  for _ in $(seq 1 60); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.5
  done
  kill -KILL "$pid" 2>/dev/null || true
  rm -f "$1"
}

case "$cmd" in
start)
  mkdir -p "$state"
  dbport=${3:-}
  if [ -z "$dbport" ]; then
    dbport=$(free_port)
    "$root/scripts/mariadb.sh" start "$state/db" "$dbport"
  fi
  backend=$(free_port)
  lb=$(free_port)
  base=/korvel/
  for n in 1 2; do
    dir=$state/m$n
    mkdir -p "$dir"
    # Copies, not links: the server reads its files beside its own executable.
    cp "$bin/korvel-mobile" "$bin/korvel-invoice-reader" "$bin/korvel-backend" "$bin/korvel-encrypt" \
      "$bin"/Vantora_*.ini "$dir/"
    cp -r "$bin/assets" "$dir/"
    http=$(free_port)
    https=$(free_port)
    # Each instance has its own upload folder ([Path] TempDir under its state).
    "$root/scripts/write-config.sh" "$dir" "$dbport" "$http" "$https" "$backend" "$dir/state"
    # HAProxy reaches the instances from loopback; every other peer is a client of its own.
    settings="TrustedProxies=127.0.0.1 ::1"
    if [ -n "${KORVEL_MAX_SESSIONS_PER_ADDRESS:-}" ]; then
      settings+=$'\n'"MaxSessionsPerAddress=$KORVEL_MAX_SESSIONS_PER_ADDRESS"
    fi
    if [ -n "${KORVEL_SESSION_TIMEOUT_SECONDS:-}" ]; then
      settings+=$'\n'"SessionTimeoutSeconds=$KORVEL_SESSION_TIMEOUT_SECONDS"
    fi
    # Into the [KorvelMobile] section, which write-config.sh writes first.
    add="$settings" awk '{ print } /^\[KorvelMobile\]$/ { print ENVIRON["add"] }' "$dir/server.ini" >"$dir/server.ini.new"
    mv "$dir/server.ini.new" "$dir/server.ini"
    echo "$http" >"$dir/port"
  done
  "$state/m1/korvel-backend" "$state/m1/backend.ini" >"$state/backend.log" 2>&1 &
  echo $! >"$state/backend.pid"
  for n in 1 2; do
    (cd "$state/m$n" && exec ./korvel-mobile -GUI >"$state/m$n.log" 2>&1) &
    echo $! >"$state/m$n.pid"
  done
  m1=127.0.0.1:$(cat "$state/m1/port") m2=127.0.0.1:$(cat "$state/m2/port")
  # Both ready before HAProxy starts, which then takes them as up from the first request.
  wait_for "http://$m1${base}ready"
  wait_for "http://$m2${base}ready"
  KORVEL_LB_BIND=127.0.0.1:$lb KORVEL_BASE=$base KORVEL_M1=$m1 KORVEL_M2=$m2 \
    KORVEL_LB_SOCKET=$state/haproxy.sock \
    "$(command -v haproxy || echo /usr/sbin/haproxy)" -f "$root/deploy/haproxy.cfg" -db >"$state/haproxy.log" 2>&1 &
  echo $! >"$state/haproxy.pid"
  wait_for "http://127.0.0.1:$lb${base}health"
  {
    echo "URL=http://127.0.0.1:$lb$base"
    echo "M1=http://$m1$base"
    echo "M2=http://$m2$base"
    echo "DBPORT=$dbport"
  } | tee "$state/cluster.env"
  ;;
stop-instance)
  stop_pid "$state/m$3.pid"
  ;;
stop)
  stop_pid "$state/haproxy.pid"
  stop_pid "$state/m1.pid"
  stop_pid "$state/m2.pid"
  stop_pid "$state/backend.pid"
  if [ -d "$state/db" ]; then "$root/scripts/mariadb.sh" stop "$state/db"; fi
  ;;
*)
  echo "usage: cluster.sh start STATE [DBPORT] | stop-instance STATE N | stop STATE" >&2
  exit 2
  ;;
esac
