#!/usr/bin/env bash
# Checks that every folder includes only itself and the folders below it:
# server → pages → session → i18n, api, db → web → lib (the reference backend sits
# beside the server and may use lib and db).
set -euo pipefail
cd "$(dirname "$0")/.."
declare -A rank=([lib]=0 [web]=1 [db]=2 [api]=2 [i18n]=2 [session]=3 [pages]=4 [server]=5 [backend]=5)
bad=0
for folder in "${!rank[@]}"; do
  while IFS=: read -r file _ include; do
    target=${include#*\"}
    target=${target%%/*}
    [ -n "${rank[$target]:-}" ] || continue
    if [ "$target" != "$folder" ] && [ "${rank[$target]}" -ge "${rank[$folder]}" ]; then
      echo "layering: $file includes $target/ (at or above $folder/)"
      bad=1
    fi
  done < <(grep -rn '^#include "' "$folder" --include='*.h' --include='*.cpp' || true)
done
[ "$bad" -eq 0 ] && echo "layering: every folder includes only folders below it"
exit "$bad"
