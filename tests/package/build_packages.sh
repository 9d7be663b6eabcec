#!/usr/bin/env bash
# Builds the targets the packages install and the Debian packages of a build folder into
# <build>/packages (cpack -G DEB, see cmake/Packaging.cmake); the other package tests use them.
#   build_packages.sh BUILD_DIR TARGET...
set -euo pipefail
BUILD=$(cd "$1" && pwd)
shift

nice -n 10 cmake --build "$BUILD" --target "$@"
rm -rf "$BUILD/packages"
if ! (cd "$BUILD" && nice -n 10 cpack -G DEB >"$BUILD/cpack.log" 2>&1); then
  cat "$BUILD/cpack.log" >&2
  echo "cpack failed" >&2
  exit 1
fi
ls -l "$BUILD/packages"/*.deb "$BUILD/packages"/*.ddeb
