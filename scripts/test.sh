#!/usr/bin/env bash
# Installs the dependencies, builds, starts the test servers in a fresh folder of their own and
# runs the whole CTest suite, then the fuzzers for a short while. Extra arguments are passed to
# CMake at configure time.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
scripts/install-deps.sh
scripts/build.sh "$@"
export DRIVER_TEST_ENV_DIR=${DRIVER_TEST_ENV_DIR:-$(mktemp -d /tmp/driver-ci-env.XXXXXX)}
rmdir "$DRIVER_TEST_ENV_DIR" 2>/dev/null || true  # test-env.sh creates it
# An absolute path: the suite runs from the build folder.
trap '"$ROOT/scripts/test-env.sh" stop >/dev/null 2>&1 || true' EXIT
eval "$(scripts/test-env.sh start)"
cd "${BUILD_DIR:-build}"
ctest --output-on-failure -j2 --timeout 600
cd "$ROOT"
# The fuzzers, 8 seconds each (about a minute for all), in their own clang build.
BUILD_DIR=build-fuzz scripts/fuzz.sh 8
