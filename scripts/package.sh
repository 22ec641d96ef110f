#!/usr/bin/env bash
# Builds the Debian package of the server from the build's install() rules, then checks it with
# lintian (an error fails the build):
#
#   scripts/package.sh [BUILD_DIR] [OUT_DIR]
#
# BUILD_DIR (build) is configured with the prefix /usr (nothing is compiled again for that)
# and the server built in it; korvel-mobile_<version>_<arch>.deb lands in OUT_DIR (.) and its
# path is the last line printed. What goes where:
#
#   /usr/lib/korvel-mobile/korvel-mobile    the server        /usr/bin/korvel-encrypt
#   /usr/lib/korvel-mobile/korvel-invoice-reader   reads printed invoices' QR codes for the server
#   /usr/share/korvel-mobile/               assets and texts  /etc/korvel-mobile/ configuration
#   /var/lib/korvel-mobile/                 state (made on install for the service user korvel)
#   /lib/systemd/system/KorvelMobile.service, /usr/lib/sysusers.d, /usr/lib/tmpfiles.d
#   /usr/share/doc/korvel-mobile/examples/  haproxy.cfg, korvel-rules.yml (Prometheus)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
out=$(realpath -m "${2:-.}")
mkdir -p "$out"
for tool in dpkg-deb dpkg-shlibdeps lintian; do
  command -v "$tool" >/dev/null || {
    echo "package: $tool is missing (apt-get install dpkg-dev lintian, or scripts/setup.sh)" >&2
    exit 1
  }
done

cmake -S . -B "$build" -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build "$build" -j"$(nproc)" --target korvel-mobile korvel-invoice-reader korvel-encrypt korvel_assets \
  korvel_lang

# The version grows with every commit, so an upgrade is always newer.
commits=$(git rev-list --count HEAD 2>/dev/null || echo 0)
version=1.0.$commits
arch=$(dpkg --print-architecture)
work=$(mktemp -d /tmp/korvel-package.XXXXXX)
trap 'rm -rf "$work"' EXIT
root=$work/root
umask 022
DESTDIR=$root cmake --install "$build" --strip >/dev/null

doc=$root/usr/share/doc/korvel-mobile
mkdir -p "$doc"
cat >"$doc/copyright" <<'TEXT'
Korvel Mobile, the phone front end of the Korvel ERP.

Copyright (C) 2026 Korvel. All rights reserved.

The page assets include jQuery (usr/share/korvel-mobile/assets/vendor/jquery) and jQuery Mobile
(usr/share/korvel-mobile/assets/vendor/jquery-mobile), Copyright OpenJS Foundation and other
contributors, released under the MIT license:

 Permission is hereby granted, free of charge, to any person obtaining a copy of this software
 and associated documentation files (the "Software"), to deal in the Software without
 restriction, including without limitation the rights to use, copy, modify, merge, publish,
 distribute, sublicense, and/or sell copies of the Software, and to permit persons to whom the
 Software is furnished to do so, subject to the following conditions:
 .
 The above copyright notice and this permission notice shall be included in all copies or
 substantial portions of the Software.
 .
 THE SOFTWARE IS PROVIDED "AS IS", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR IMPLIED, INCLUDING
 BUT NOT LIMITED TO THE WARRANTIES OF MERCHANTABILITY, FITNESS FOR A PARTICULAR PURPOSE AND
 NONINFRINGEMENT. IN NO EVENT SHALL THE AUTHORS OR COPYRIGHT HOLDERS BE LIABLE FOR ANY CLAIM,
 DAMAGES OR OTHER LIABILITY, WHETHER IN AN ACTION OF CONTRACT, TORT OR OTHERWISE, ARISING FROM,
 OUT OF OR IN CONNECTION WITH THE SOFTWARE OR THE USE OR OTHER DEALINGS IN THE SOFTWARE.
TEXT
maintainer="Korvel Mobile <korvel-mobile@korvel.example>"
{
  echo "korvel-mobile ($version) unstable; urgency=medium"
  echo
  echo "  * Built from commit $(git rev-parse --short HEAD 2>/dev/null || echo unknown)."
  echo
  echo " -- $maintainer  $(date -R)"
} | gzip -9n >"$doc/changelog.gz"

# Depends: the Debian packages of the libraries the programs link.
mkdir -p "$work/src/debian"
printf 'Source: korvel-mobile\n\nPackage: korvel-mobile\nArchitecture: any\n' >"$work/src/debian/control"
depends=$(cd "$work/src" && dpkg-shlibdeps -O "$root/usr/lib/korvel-mobile/korvel-mobile" \
  "$root/usr/lib/korvel-mobile/korvel-invoice-reader" "$root/usr/bin/korvel-encrypt" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')

mkdir -p "$root/DEBIAN"
cat >"$root/DEBIAN/control" <<TEXT
Package: korvel-mobile
Version: $version
Architecture: $arch
Maintainer: $maintainer
Installed-Size: $(du -sk --exclude=DEBIAN "$root" | cut -f1)
Depends: $depends
Suggests: mariadb-server, haproxy, prometheus
Section: web
Priority: optional
Homepage: https://www.korvel.example/
Description: phone front end of the Korvel ERP (treasury payment requests)
 Korvel Mobile is a stand-alone HTTP server serving session-based pages for
 phones: users log in, pick a company, and create, send and document treasury
 payment requests. It talks to the ERP's REST backend and reads and writes the
 ERP's MariaDB tables.
 .
 The package installs the server as the systemd unit KorvelMobile (installed,
 not started), its service user korvel, the configuration in /etc/korvel-mobile
 and examples for HAProxy and Prometheus.
TEXT
(cd "$root" && find etc -type f | sed 's|^|/|') >"$root/DEBIAN/conffiles"
cat >"$root/DEBIAN/postinst" <<'TEXT'
#!/bin/sh
set -e
if [ "$1" = configure ]; then
  if command -v systemd-sysusers >/dev/null 2>&1; then
    systemd-sysusers korvel-mobile.conf
  elif ! getent passwd korvel >/dev/null; then
    useradd --system --user-group --home-dir /var/lib/korvel-mobile --no-create-home \
      --shell /usr/sbin/nologin --comment "Korvel Mobile service" korvel
  fi
  if command -v systemd-tmpfiles >/dev/null 2>&1; then
    systemd-tmpfiles --create korvel-mobile.conf
  else
    install -d -m 0750 -o korvel -g korvel /var/lib/korvel-mobile /var/lib/korvel-mobile/uploads \
      /var/log/korvel-mobile
  fi
  # The secrets are root's; the service's group may read them, nobody else.
  for f in /etc/korvel-mobile/db.ini /etc/korvel-mobile/server.key; do
    if [ -f "$f" ]; then
      chown root:korvel "$f"
      chmod 0640 "$f"
    fi
  done
  # The unit is installed, not started: the operator configures first.
  if [ -d /run/systemd/system ]; then
    systemctl daemon-reload || true
  fi
fi
exit 0
TEXT
cat >"$root/DEBIAN/prerm" <<'TEXT'
#!/bin/sh
set -e
if [ "$1" = remove ] && [ -d /run/systemd/system ]; then
  systemctl stop KorvelMobile.service || true
fi
exit 0
TEXT
cat >"$root/DEBIAN/postrm" <<'TEXT'
#!/bin/sh
set -e
if [ "$1" = purge ]; then
  rm -rf /var/lib/korvel-mobile /var/log/korvel-mobile
  rmdir /etc/korvel-mobile 2>/dev/null || true
fi
if [ -d /run/systemd/system ]; then
  systemctl daemon-reload || true
fi
exit 0
TEXT
chmod 0755 "$root/DEBIAN/postinst" "$root/DEBIAN/prerm" "$root/DEBIAN/postrm"
(cd "$root" && find . -path ./DEBIAN -prune -o -path ./etc -prune -o -type f -print | sed 's|^\./||' |
  sort | xargs md5sum) >"$root/DEBIAN/md5sums"

deb=$out/korvel-mobile_${version}_$arch.deb
dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
# Warnings are shown; an error fails the build.
status=0
report=$(lintian --fail-on error "$deb" 2>&1) || status=$?
echo "$report" | grep -v "running with root privileges" >&2 || true
[ "$status" = 0 ] || { echo "package: lintian reports errors (above)" >&2; exit 1; }
echo "$deb"
