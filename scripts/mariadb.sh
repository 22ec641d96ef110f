#!/usr/bin/env bash
# A private MariaDB for the tests and the demo: its own data folder, loopback only,
# its own port and socket. Never touches a system-wide database.
#   mariadb.sh start DIR PORT   create (first time, loading deploy/sql) and start
#   mariadb.sh stop DIR
set -euo pipefail
cmd=$1 dir=$(realpath -m "$2")
root=$(cd "$(dirname "$0")/.." && pwd)
user_opt=()
[ "$(id -u)" -eq 0 ] && user_opt=(--user=root)
case "$cmd" in
start)
  port=$3
  mkdir -p "$dir"
  fresh=0
  if [ ! -d "$dir/data/mysql" ]; then
    mkdir -p "$dir/data"
    mariadb-install-db --no-defaults --datadir="$dir/data" --auth-root-authentication-method=normal \
      "${user_opt[@]}" >"$dir/install.log" 2>&1
    fresh=1
  fi
  mariadbd --no-defaults --datadir="$dir/data" --socket="$dir/sock" --port="$port" --bind-address=127.0.0.1 \
    --pid-file="$dir/mariadb.pid" --log-error="$dir/error.log" --skip-name-resolve \
    --max-connections=1000 "${user_opt[@]}" &
  for _ in $(seq 1 120); do
    mariadb --no-defaults --socket="$dir/sock" -uroot -e 'SELECT 1' >/dev/null 2>&1 && break
    sleep 0.5
  done
  mariadb --no-defaults --socket="$dir/sock" -uroot -e 'SELECT 1' >/dev/null
  if [ "$fresh" = 1 ]; then
    for f in "$root"/deploy/sql/*.sql; do
      mariadb --no-defaults --socket="$dir/sock" -uroot <"$f"
    done
    mariadb --no-defaults --socket="$dir/sock" -uroot -e "
      CREATE USER 'korvel'@'127.0.0.1' IDENTIFIED BY 'korvel-demo';
      GRANT ALL ON korvel_global.* TO 'korvel'@'127.0.0.1';
      GRANT ALL ON korvel_ent_norte.* TO 'korvel'@'127.0.0.1';
      GRANT ALL ON korvel_ent_sur.* TO 'korvel'@'127.0.0.1';
      GRANT PROCESS, CONNECTION ADMIN ON *.* TO 'korvel'@'127.0.0.1';"
  fi
  ;;
stop)
  if [ -f "$dir/mariadb.pid" ]; then
    pid=$(cat "$dir/mariadb.pid")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 60); do kill -0 "$pid" 2>/dev/null || break; sleep 0.5; done
  fi
  ;;
esac
