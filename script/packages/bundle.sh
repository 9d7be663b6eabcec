#!/usr/bin/env bash
# Rebuilds the library bundles that every script interpreter preloads. Each bundle is a
# standalone browser bundle (browserify --standalone) that assigns its export to one global,
# with console calls stripped (terser drop_console, nothing else compressed or renamed). The
# versions are pinned by package-lock.json; the output .js files are committed so that the build
# needs no network. Run: bash script/packages/bundle.sh
set -euo pipefail
cd "$(dirname "$0")"

npm ci --no-audit --no-fund

# file  global-name  extra browserify flags
bundles=(
  "buffer         Buffer"
  "lodash         lodash"
  "crypto-js      cryptoJs    --exclude crypto"
  "moment         moment"
  "xml-js         xmlJs"
  "formulajs      formulajsformulajs"
  "iconv-lite     iconvLite"
)

for line in "${bundles[@]}"; do
  read -r file global flags <<<"$line"
  # shellcheck disable=SC2086 # flags are meant to split
  npx --no-install browserify "entry/$file.js" --standalone "$global" $flags |
    npx --no-install terser --compress defaults=false,drop_console=true --comments some \
      -o "$file.js"
  printf '%-14s %-20s %8d bytes\n' "$file.js" "$global" "$(stat -c %s "$file.js")"
done
