#!/usr/bin/env bash
# The Debian package as an operator meets it (scripts/test.sh runs this, as root):
#
#   scripts/test-package.sh STATE DBPORT BACKENDPORT HTTPPORT [BUILD_DIR]
#
# builds the package from BUILD_DIR (build; scripts/package.sh, lintian included), checks its file list
# and the modes of its configuration, installs it with dpkg -i, checks the unit it brings
# (systemd-analyze verify, and prints its security score), points the installed configuration
# at the private MariaDB (DBPORT) and reference backend (BACKENDPORT), starts the installed
# program as the service user without systemd on loopback HTTPPORT: the login page answers,
# its metrics pass promtool, and secrets others may read stop it. Then dpkg -r leaves the
# configuration and dpkg --purge removes it. The alerting rules pass promtool too.
set -euo pipefail
cd "$(dirname "$0")/.."
state=$1 dbport=$2 backend=$3 http=$4 build=${5:-build}
mkdir -p "$state"
fail() {
  echo "test-package: $*" >&2
  exit 1
}
pass() { echo "test-package: ok: $*"; }

promtool check rules deploy/prometheus/korvel-rules.yml >/dev/null || fail "promtool check rules failed"
pass "promtool check rules deploy/prometheus/korvel-rules.yml"

if dpkg -s korvel-mobile >/dev/null 2>&1; then
  # Never replace or purge an operator's installation.
  echo "test-package: korvel-mobile is installed on this machine; the package test leaves it alone"
  exit 0
fi

deb=$(scripts/package.sh "$build" "$state" | tail -n 1)
[ -f "$deb" ] || fail "no package built"
pass "built $(basename "$deb") (lintian: no error)"

# Every file in its place, nothing elsewhere.
allowed='^\./(etc/korvel-mobile/(server|db)\.ini|usr/lib/korvel-mobile/korvel-(mobile|invoice-reader)|usr/bin/korvel-encrypt|usr/share/korvel-mobile/.+|usr/share/doc/korvel-mobile/.+|lib/systemd/system/KorvelMobile\.service|usr/lib/(sysusers|tmpfiles)\.d/korvel-mobile\.conf)$'
listing=$(dpkg-deb --contents "$deb")
stray=$(echo "$listing" | awk '$1 !~ /^d/ {print $6}' | grep -Ev "$allowed" || true)
[ -z "$stray" ] || fail "files outside their places: $stray"
for dir in $(echo "$listing" | awk '$1 ~ /^d/ {print $6}'); do
  case "$dir" in
  ./ | ./etc/ | ./etc/korvel-mobile/ | ./usr/ | ./usr/bin/ | ./usr/lib/ | ./usr/lib/korvel-mobile/ | \
    ./usr/lib/sysusers.d/ | ./usr/lib/tmpfiles.d/ | ./usr/share/ | ./usr/share/korvel-mobile/* | \
    ./usr/share/doc/ | ./usr/share/doc/korvel-mobile/* | ./lib/ | ./lib/systemd/ | ./lib/systemd/system/) ;;
  *) fail "a folder outside the package's places: $dir" ;;
  esac
done
mode_of() { echo "$listing" | awk -v f="$1" '$6 == f {print $1 " " $2}'; }
[ "$(mode_of ./etc/korvel-mobile/db.ini)" = "-rw-r----- root/root" ] ||
  fail "db.ini in the package: $(mode_of ./etc/korvel-mobile/db.ini)"
[ "$(mode_of ./etc/korvel-mobile/server.ini)" = "-rw-r--r-- root/root" ] ||
  fail "server.ini in the package: $(mode_of ./etc/korvel-mobile/server.ini)"
[ "$(dpkg-deb --info "$deb" conffiles | sort | tr '\n' ' ')" = "/etc/korvel-mobile/db.ini /etc/korvel-mobile/server.ini " ] ||
  fail "conffiles: $(dpkg-deb --info "$deb" conffiles)"
dpkg-deb --field "$deb" Depends | grep -q libpoco || fail "Depends names no POCO library"
dpkg-deb --field "$deb" Depends | grep -q libzbar || fail "Depends names no zbar library (printed invoices)"
dpkg-deb --field "$deb" Suggests | grep -q haproxy || fail "Suggests names no HAProxy"
pass "file list, configuration modes, conffiles, Depends and Suggests"

server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  if dpkg -s korvel-mobile >/dev/null 2>&1; then dpkg --purge korvel-mobile >/dev/null || true; fi
}
trap cleanup EXIT
dpkg -i "$deb" >"$state/dpkg-install.log" 2>&1 || fail "dpkg -i failed: $(cat "$state/dpkg-install.log")"
[ "$(stat -c '%a %U:%G' /etc/korvel-mobile/db.ini)" = "640 root:korvel" ] ||
  fail "installed db.ini is $(stat -c '%a %U:%G' /etc/korvel-mobile/db.ini)"
[ "$(stat -c '%U' /var/lib/korvel-mobile)" = korvel ] || fail "/var/lib/korvel-mobile is not the service user's"
[ ! -w /usr/lib/korvel-mobile ] || [ "$(stat -c '%U' /usr/lib/korvel-mobile)" = root ] ||
  fail "the program folder is not root's"
pass "dpkg -i: service user korvel, db.ini 640 root:korvel, state folder the service's"

unit=/lib/systemd/system/KorvelMobile.service
systemd-analyze verify "$unit" >"$state/verify.log" 2>&1 || fail "systemd-analyze verify: $(cat "$state/verify.log")"
pass "systemd-analyze verify $unit"
grep -qx 'LimitNOFILE=65536' "$unit" || fail "the unit sets no LimitNOFILE=65536"
grep -qx 'ReadWritePaths=/var/lib/korvel-mobile/ -/var/log/korvel-mobile/ -/var/lib/korvel-mobile/uploads/' "$unit" ||
  grep -qx 'ReadWritePaths=/var/lib/korvel-mobile/ -/var/log/korvel-mobile/' "$unit" ||
  fail "the unit may write more than its state and log folders: $(grep ReadWritePaths "$unit")"
systemd-analyze security --offline=yes "$unit" 2>/dev/null | tail -n 1 | sed 's/^/test-package: unit security: /' || true

# The installed configuration on private loopback ports, as an operator edits it.
enc=$(/usr/bin/korvel-encrypt korvel-demo)
sed -i -e "s|^uri=.*|uri=/korvel|" -e "s|^uriPort=.*|uriPort=$http|" -e "s|^uriPortSSL=.*|uriPortSSL=$((http + 1))|" \
  -e "s|^APIRestServer_uriFull=.*|APIRestServer_uriFull=http://127.0.0.1:$backend|" \
  -e "s|^;\?BindAddress=.*||" /etc/korvel-mobile/server.ini
sed -i '/^\[KorvelMobile\]/a BindAddress=127.0.0.1' /etc/korvel-mobile/server.ini
sed -i -e "s|^Port=.*|Port=$dbport|" -e "s|^PasswordEncrypt=.*|PasswordEncrypt=$enc|" /etc/korvel-mobile/db.ini

start() {
  runuser -u korvel -- /usr/lib/korvel-mobile/korvel-mobile -GUI >"$state/installed.log" 2>&1 &
  server_pid=$!
}
start
for _ in $(seq 1 60); do
  curl -s -o /dev/null "http://127.0.0.1:$http/korvel/health" && break
  kill -0 "$server_pid" 2>/dev/null || fail "the installed server ended: $(cat "$state/installed.log")"
  sleep 0.5
done
# As a browser: the first answer sends it on to its session's page.
page=$(curl -s -L -c "$state/cookies" -b "$state/cookies" "http://127.0.0.1:$http/korvel/") ||
  fail "the login page does not answer"
echo "$page" | grep -q 'ediPassword' || fail "no login page: $(echo "$page" | head -c 400)"
asset=$(echo "$page" | grep -o '/korvel/assets/v[0-9a-f]*/[^"]*\.css' | head -n 1)
[ -n "$asset" ] && [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$http$asset")" = 200 ] ||
  fail "the page's style sheet '$asset' is not served"
[ "$(curl -s "http://127.0.0.1:$http/korvel/ready")" = ready ] ||
  fail "not ready: $(curl -s "http://127.0.0.1:$http/korvel/ready")"
pass "the installed program serves the login page and is ready (assets from /usr/share, configuration from /etc)"
curl -s "http://127.0.0.1:$http/korvel/metrics" >"$state/metrics.txt"
promtool check metrics <"$state/metrics.txt" || fail "promtool check metrics failed"
pass "promtool check metrics"
[ -z "$(ls -A /var/log/korvel-mobile)" ] || fail "log files written though none were asked for"
kill "$server_pid"
wait "$server_pid" 2>/dev/null || true
server_pid=""

# Secrets others may read, or the service's user may change: the installed program refuses.
for change in "chmod o+r /etc/korvel-mobile/db.ini" "chown korvel /etc/korvel-mobile/db.ini"; do
  $change
  code=0
  runuser -u korvel -- /usr/lib/korvel-mobile/korvel-mobile -GUI >"$state/refused.log" 2>&1 || code=$?
  [ "$code" = 78 ] || fail "after '$change' the server's exit code is $code: $(cat "$state/refused.log")"
  grep -q "/etc/korvel-mobile/db.ini holds secrets" "$state/refused.log" ||
    fail "after '$change' no clear message: $(cat "$state/refused.log")"
  chown root:korvel /etc/korvel-mobile/db.ini
  chmod 0640 /etc/korvel-mobile/db.ini
done
pass "secrets readable by others or writable by the service user stop the start (exit code 78)"

dpkg -r korvel-mobile >"$state/dpkg-remove.log" 2>&1 || fail "dpkg -r failed: $(cat "$state/dpkg-remove.log")"
[ ! -e /usr/lib/korvel-mobile/korvel-mobile ] || fail "dpkg -r left the program"
[ -f /etc/korvel-mobile/db.ini ] && [ -f /etc/korvel-mobile/server.ini ] || fail "dpkg -r took the configuration"
grep -q "Port=$dbport" /etc/korvel-mobile/db.ini || fail "dpkg -r changed the configuration"
dpkg --purge korvel-mobile >"$state/dpkg-purge.log" 2>&1 || fail "dpkg --purge failed: $(cat "$state/dpkg-purge.log")"
[ ! -e /etc/korvel-mobile ] || fail "purge left /etc/korvel-mobile: $(ls -A /etc/korvel-mobile)"
[ ! -e /var/lib/korvel-mobile ] || fail "purge left /var/lib/korvel-mobile"
pass "dpkg -r keeps the configuration, dpkg --purge removes it"
