#!/usr/bin/env bash
# Installs, builds and runs the service for a local trial on configs/config.yaml (SQLite, local
# Redis and etcd). The trial listens on, and registers in etcd, 127.0.0.1 only, so that neither
# the API nor the unauthenticated profiling endpoints are reachable from the network.
#
#   scripts/run.sh [driver flags...]   install, build, start Redis and etcd, run the service
#                                      (its pid in var/run/driver.pid)
#   scripts/run.sh config              only write the trial configuration and print its folder
#
# The trial configuration folder (var/run/conf, or $DRIVER_RUN_CONF) holds a link to
# configs/config.yaml, 50-local.yaml (the loopback addresses, rewritten on every run) and
# 90-secrets.yaml (the token signing key, generated on first run, mode 0600, outside version
# control). The files of the folder are read in name order and later files win.
set -euo pipefail
cd "$(dirname "$0")/.."
CONF=${DRIVER_RUN_CONF:-var/run/conf}

write_config() {
  mkdir -p "$CONF"
  ln -sfn "$PWD/configs/config.yaml" "$CONF/00-config.yaml"
  cat >"$CONF/50-local.yaml" <<'YAML'
# Written by scripts/run.sh on every run: a local trial listens on and announces loopback only.
App:
  Server:
    HTTP:
      Host: 127.0.0.1
    GRPC:
      Host: 127.0.0.1
YAML
  if [ ! -s "$CONF/90-secrets.yaml" ]; then
    (
      umask 077
      printf 'App:\n  JWTAuth:\n    SigningKey: "%s"\n' "$(openssl rand -hex 32)" >"$CONF/90-secrets.yaml"
    )
    echo "generated a signing key in $CONF/90-secrets.yaml" >&2
  fi
}

if [ "${1:-}" = config ]; then
  write_config
  echo "$CONF"
  exit 0
fi

scripts/install-deps.sh
BUILD_TARGETS=driver scripts/build.sh
scripts/local-services.sh
mkdir -p var/data var/log var/run
write_config
# The service keeps this shell's pid: `kill $(cat var/run/driver.pid)` stops it alone.
echo $$ >var/run/driver.pid
exec "${BUILD_DIR:-build}/cmd/driver/driver" -c "$CONF" "$@"
