#!/usr/bin/env bash
# Installs the dependencies, builds, starts the test servers and runs the whole CTest suite.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh "$@"
eval "$(scripts/test-env.sh start)"
trap 'scripts/test-env.sh stop >/dev/null 2>&1 || true' EXIT
cd "${BUILD_DIR:-build}"
ctest --output-on-failure -j2 --timeout 600
