#!/usr/bin/env bash
# Prints a token for trying the API by hand, signed with the key of a configuration file (the
# trial's var/run/conf/90-secrets.yaml unless DRIVER_SECRETS says otherwise) by HS512, the
# trial's signing method. The token is valid for an hour.
#
#   scripts/token.sh USER_ID [PROJECT_ID]     e.g. TOKEN=$(scripts/token.sh u1 default)
set -euo pipefail
cd "$(dirname "$0")/.."
USER_ID=${1:?usage: scripts/token.sh USER_ID [PROJECT_ID]}
PROJECT_ID=${2:-default}
SECRETS=${DRIVER_SECRETS:-var/run/conf/90-secrets.yaml}
KEY=$(sed -n 's/^ *SigningKey: *"\{0,1\}\([^"]*\)"\{0,1\} *$/\1/p' "$SECRETS" | head -n1)
[ -n "$KEY" ] || { echo "no SigningKey in $SECRETS (run scripts/run.sh once)" >&2; exit 1; }
b64url() { openssl base64 -A | tr '+/' '-_' | tr -d '='; }
now=$(date +%s)
header=$(printf '{"alg":"HS512","typ":"JWT"}' | b64url)
claims=$(printf '{"custom":{"tokenType":"project"},"exp":%d,"iat":%d,"nbf":%d,"projectId":"%s","sub":"%s"}' \
  $((now + 3600)) "$now" "$now" "$PROJECT_ID" "$USER_ID" | b64url)
sig=$(printf '%s.%s' "$header" "$claims" | openssl dgst -sha512 -mac HMAC -macopt "key:$KEY" -binary | b64url)
printf '%s.%s.%s\n' "$header" "$claims" "$sig"
