#!/usr/bin/env bash
# Installs, builds and runs the service on configs/config.yaml (SQLite, local Redis and etcd).
# Secrets the configuration must not hold (the token signing key) are generated on first run into
# var/run/conf/ (outside version control) and read together with configs/config.yaml.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
BUILD_TARGETS=driver scripts/build.sh
scripts/local-services.sh

CONF=var/run/conf
mkdir -p "$CONF" var/data var/log
ln -sf ../../../configs/config.yaml "$CONF/00-config.yaml"
if [ ! -s "$CONF/90-secrets.yaml" ]; then
  umask 077
  printf 'App:\n  JWTAuth:\n    SigningKey: "%s"\n' "$(openssl rand -hex 32)" >"$CONF/90-secrets.yaml"
  echo "generated a signing key in $CONF/90-secrets.yaml" >&2
fi
exec "${BUILD_DIR:-build}/cmd/driver/driver" -c "$CONF" "$@"
