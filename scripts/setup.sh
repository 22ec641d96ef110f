#!/usr/bin/env bash
# Installs what the build, the demo and the tests need, then builds.
# Safe to run again: packages already present are not installed twice.
set -euo pipefail
cd "$(dirname "$0")/.."

# clang, libclang-rt-14-dev (libFuzzer) and llvm-14 (its symbolizer, for file:line in
# reports) are for scripts/fuzz.sh; dpkg-dev, lintian, systemd (systemd-analyze) and prometheus
# (promtool) for scripts/package.sh and its test; socat for HAProxy's runtime socket; wrk is
# the load generator of scripts/bench.sh.
packages=(cmake g++ make pkg-config googletest libgtest-dev libgmock-dev clang-format
  libpoco-dev libssl-dev libmariadb-dev mariadb-server mariadb-client
  libjs-jquery-mobile chromium nodejs npm openssl curl libsystemd-dev libbrotli-dev haproxy librsvg2-bin
  clang libclang-rt-14-dev llvm-14 dpkg-dev lintian systemd prometheus socat wrk)

# Printed invoices: QR codes (libzbar), photos (libjpeg) and PDFs' first pages (libpoppler-cpp);
# the tests make theirs with libqrencode and zlib.
packages+=(libzbar-dev libjpeg-dev libpoppler-cpp-dev libqrencode-dev zlib1g-dev)

missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
# nodejs may come from elsewhere with its own npm; accept a working npm.
if command -v npm >/dev/null 2>&1; then
  missing=("${missing[@]/npm/}")
fi
missing=($(printf '%s\n' "${missing[@]}" | grep -v '^$' || true))
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q </dev/null
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
fi

# Front-end packages (jQuery pinned by package-lock) and the browser driver.
if [ ! -d node_modules/jquery ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund </dev/null
fi

# Warnings are errors where KORVEL_WERROR=ON (CI sets it); without the variable the build
# keeps what it was configured with, so the demo after the tests does not rebuild everything.
werror=()
[ -n "${KORVEL_WERROR:-}" ] && werror=(-DKORVEL_WERROR="$KORVEL_WERROR")
# The benchmark tools too: scripts/bench.sh runs them from this build.
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEL_BENCH=ON "${werror[@]}" >/dev/null
cmake --build build -j"$(nproc)"
