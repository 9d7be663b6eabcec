#!/usr/bin/env bash
# Installs every Debian 12 package the project builds, tests and runs with. Idempotent: when all
# packages are present it returns at once without touching apt.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache lld git ca-certificates
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler grpc-proto
  libboost-dev libboost-system-dev
  libsoci-dev libsoci-sqlite3-4.0 libsoci-postgresql4.0 libsoci-mysql4.0 libsqlite3-dev libpq-dev libmariadb-dev
  postgresql-15 mariadb-server redis-server redis-tools etcd-server etcd-client
  libhiredis-dev libjwt-dev libspdlog-dev libfmt-dev libyaml-cpp-dev libpugixml-dev nlohmann-json3-dev
  libcli11-dev libgmp-dev libcurl4-openssl-dev uuid-dev libssl-dev zlib1g-dev libgoogle-perftools-dev
  libmozjs-102-dev
  libmodbus-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  clang libclang-rt-14-dev
  curl jq wrk iproute2 procps psmisc openssl google-perftools
  # The package test (tests/package): systemd-analyze for the unit, a throw-away Debian root.
  systemd debootstrap
  chromium
  # promtool, which the end-to-end suite runs over a scrape of GET /driver/metrics.
  prometheus
)

# The OpenAPI linter that the test suite runs over docs/openapi.yaml (npm registry, Node 20.19+
# or 22.12+). It lives outside the source tree so that every clone and build folder shares it;
# REDOCLY_DIR moves it.
REDOCLY_VERSION=2.77.0
REDOCLY_DIR=${REDOCLY_DIR:-/opt/driver-tools/redocly-cli-$REDOCLY_VERSION}

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  # Only promtool is wanted: the Prometheus server the package brings along is not left running.
  if [[ " ${missing[*]} " == *" prometheus "* ]] && command -v systemctl >/dev/null; then
    $SUDO systemctl disable --now prometheus >/dev/null 2>&1 || true
  fi
fi

if [ ! -x "$REDOCLY_DIR/node_modules/.bin/redocly" ]; then
  command -v npm >/dev/null || { echo "npm is missing: the OpenAPI linter needs Node.js 20" >&2; exit 1; }
  echo "installing @redocly/cli@$REDOCLY_VERSION into $REDOCLY_DIR" >&2
  $SUDO mkdir -p "$REDOCLY_DIR"
  $SUDO npm install --prefix "$REDOCLY_DIR" --no-audit --no-fund --loglevel=error \
    "@redocly/cli@$REDOCLY_VERSION" >/dev/null
fi
