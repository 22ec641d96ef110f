#!/usr/bin/env bash
# Upgrades the instances behind HAProxy one after the other without users noticing:
#
#   scripts/rolling-upgrade.sh STATE NEWBIN [BOUND_SECONDS]
#
# STATE is a cluster of scripts/cluster.sh (instances m1, m2, HAProxy's runtime socket
# STATE/haproxy.sock); NEWBIN a folder holding the new build (korvel-mobile, assets/, the
# language files: build/bin). For each instance in turn it
#   1. puts it in drain through HAProxy's runtime socket: no new sessions go there, users
#      whose browser holds its cookie (their session lives there) stay;
#   2. waits until its sessions are gone (korvel_sessions on its metrics: users left and
#      their sessions expired) or BOUND_SECONDS (600) passed;
#   3. stops it gracefully (SIGTERM: requests in flight finish), puts the new build in its
#      folder (its server.ini and db.ini stay), starts it and waits for its ready;
#   4. gives it back to HAProxy and waits until HAProxy's checks see it up, before the next.
# Only users whose sessions were still open when the bound ran out see the restart notice
# (and log in again on the other instance); the script prints how many there were.
# HAPROXY_SOCKET, HAPROXY_BACKEND (korvel_instances) and KORVEL_BASE (/korvel/) override
# what the cluster uses.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
[ $# -ge 2 ] || {
  echo "usage: rolling-upgrade.sh STATE NEWBIN [BOUND_SECONDS]" >&2
  exit 2
}
state=$(realpath -m "$1") newbin=$(realpath -m "$2") bound=${3:-600}
socket=${HAPROXY_SOCKET:-$state/haproxy.sock}
backend=${HAPROXY_BACKEND:-korvel_instances}
base=${KORVEL_BASE:-/korvel/}
[ -x "$newbin/korvel-mobile" ] || {
  echo "rolling-upgrade: no program in $newbin" >&2
  exit 2
}
[ -S "$socket" ] || {
  echo "rolling-upgrade: no HAProxy runtime socket at $socket" >&2
  exit 2
}
command -v socat >/dev/null || {
  echo "rolling-upgrade: socat is missing (apt-get install socat)" >&2
  exit 2
}

say() { echo "rolling-upgrade: $*"; }
haproxy_cmd() { echo "$1" | socat stdio "unix-connect:$socket"; }
sessions_of() { # URL: the instance's live sessions (empty when it does not answer)
  curl -s --max-time 5 "${1}metrics" | awk '$1 == "korvel_sessions" { print $2 + 0 }'
}
haproxy_status() { # SERVER: its status as HAProxy sees it (UP, DOWN, DRAIN, MAINT, ...)
  haproxy_cmd "show stat" | awk -F, -v b="$backend" -v s="$1" '$1 == b && $2 == s { print $18 }'
}

left_total=0
for n in 1 2; do
  server=m$n dir=$state/m$n
  url="http://127.0.0.1:$(cat "$dir/port")$base"
  say "$server: draining (no new sessions; its users stay)"
  out=$(haproxy_cmd "set server $backend/$server state drain")
  [ -z "$out" ] || {
    echo "rolling-upgrade: HAProxy refused the drain: $out" >&2
    exit 1
  }
  started=$SECONDS
  left=$(sessions_of "$url")
  while [ "${left:-0}" -gt 0 ] && [ $((SECONDS - started)) -lt "$bound" ]; do
    sleep 1
    left=$(sessions_of "$url")
  done
  left=${left:-0}
  say "$server: $left session(s) open after $((SECONDS - started)) s"
  left_total=$((left_total + left))

  "$root/scripts/cluster.sh" stop-instance "$state" "$n"
  cp "$newbin/korvel-mobile" "$dir/korvel-mobile.new"
  mv "$dir/korvel-mobile.new" "$dir/korvel-mobile"
  cp "$newbin/korvel-invoice-reader" "$dir/korvel-invoice-reader.new"
  mv "$dir/korvel-invoice-reader.new" "$dir/korvel-invoice-reader"
  cp "$newbin"/Vantora_*.ini "$dir/"
  rm -rf "$dir/assets.new"
  cp -r "$newbin/assets" "$dir/assets.new"
  rm -rf "$dir/assets"
  mv "$dir/assets.new" "$dir/assets"
  (cd "$dir" && exec ./korvel-mobile -GUI >>"$state/$server.log" 2>&1) &
  echo $! >"$state/$server.pid"
  for _ in $(seq 1 120); do
    [ "$(curl -s -o /dev/null -w '%{http_code}' "${url}ready")" = 200 ] && break
    kill -0 "$(cat "$state/$server.pid")" 2>/dev/null || {
      echo "rolling-upgrade: the new $server ended; see $state/$server.log" >&2
      exit 1
    }
    sleep 0.5
  done
  [ "$(curl -s -o /dev/null -w '%{http_code}' "${url}ready")" = 200 ] || {
    echo "rolling-upgrade: the new $server is not ready after 60 s: $(curl -s "${url}ready")" >&2
    exit 1
  }
  haproxy_cmd "set server $backend/$server state ready" >/dev/null
  for _ in $(seq 1 120); do
    [ "$(haproxy_status "$server")" = UP ] && break
    sleep 0.5
  done
  [ "$(haproxy_status "$server")" = UP ] || {
    echo "rolling-upgrade: HAProxy does not see the new $server up: $(haproxy_status "$server")" >&2
    exit 1
  }
  say "$server: upgraded, ready and back in HAProxy"
done
say "done; $left_total user session(s) were still open when the bound ran out and saw the restart notice"
