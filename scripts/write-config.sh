#!/usr/bin/env bash
# Writes server.ini, db.ini and backend.ini for a local stack into FOLDER.
#   write-config.sh FOLDER DBPORT HTTPPORT HTTPSPORT BACKENDPORT STATEDIR
set -euo pipefail
folder=$1 dbport=$2 http=$3 https=$4 backend=$5 state=$(realpath -m "$6")
mkdir -p "$state/tmp" "$state/files"
# The demo's attached files, where the backend keeps files (the rows come with the demo data);
# the rent invoice is attached to two requests, as the same invoice sent twice.
demo=$(dirname "$0")/../deploy/demo-files
for f in 0000000d01:factura-renta.pdf 0000000d02:factura-renta.xml 0000000d03:otra-empresa.pdf \
  0000000d04:factura-renta.xml; do
  id=${f%%:*} name=${f#*:}
  mkdir -p "$state/files/korvel_ent_norte/$id"
  [ -f "$state/files/korvel_ent_norte/$id/$name" ] || cp "$demo/$name" "$state/files/korvel_ent_norte/$id/"
done
if [ ! -f "$state/server.key" ]; then
  openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=localhost" \
    -keyout "$state/server.key" -out "$state/server.crt" >/dev/null 2>&1
  chmod 600 "$state/server.key"
fi
key=$(head -c 24 /dev/urandom | base64 | tr -d '/+=')
cat >"$folder/server.ini" <<INI
[KorvelMobile]
uri=/korvel
uriPort=$http
uriPortSSL=$https
APIRestServer_uriFull=http://127.0.0.1:$backend
ExitURL=https://www.korvel.example/
[Path]
TempDir=$state/tmp/
[SSL]
CertFile=$state/server.crt
KeyFile=$state/server.key
INI
cat >"$folder/db.ini" <<INI
[DatabaseConnection]
Provider=MYSQL
Server=127.0.0.1
Port=$dbport
User=korvel
PasswordEncrypt=$("$folder/korvel-encrypt" korvel-demo)
[GlobalDatabase]
Database=korvel_global
INI
# Secrets are the service user's alone (the server warns otherwise).
chmod 600 "$folder/db.ini"
cat >"$folder/backend.ini" <<INI
[Backend]
Port=$backend
BindAddress=127.0.0.1
TokenKey=$key
StorageDir=$state/files
[Database]
Server=127.0.0.1
Port=$dbport
User=korvel
Password=korvel-demo
GlobalDatabase=korvel_global
INI
