#!/usr/bin/env bash
# Configures and builds the project into build/ (or $BUILD_DIR) with Ninja.
# Extra arguments are passed to CMake at configure time (e.g. -DDRIVER_ASAN=ON);
# BUILD_TARGETS limits the build to the named targets (default: everything).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja "$@" >/dev/null
if [ -n "${BUILD_TARGETS:-}" ]; then
  # shellcheck disable=SC2086
  cmake --build "$BUILD_DIR" --target $BUILD_TARGETS
else
  cmake --build "$BUILD_DIR"
fi
