#!/usr/bin/env bash
# The driver client library's Debian package: its files, and the Modbus driver built on its own
# (tools/modbus-driver as a project of its own, outside this repository's build) against the
# package's contents, as a driver author builds a driver.
#   driverlink_dev_test.sh BUILD_DIR SOURCE_DIR
# Needs the packages of build_packages.sh; the rest of the build uses the Debian packages of
# scripts/install-deps.sh (gRPC, protobuf, libmodbus, CLI11, nlohmann-json, fmt).
set -euo pipefail
BUILD=$(cd "$1" && pwd)
SOURCE=$(cd "$2" && pwd)
VERSION=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$BUILD/CMakeCache.txt")
DEB=$BUILD/packages/libdriverlink-dev_${VERSION}_amd64.deb
HERE=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR
. "$HERE/lib.sh"
[ -f "$DEB" ] || fail "no $DEB: run build_packages.sh first"

step "package fields and files"
expect_eq "$(dpkg-deb -f "$DEB" Package Version Architecture | tr '\n' ' ')" \
  "Package: libdriverlink-dev Version: $VERSION Architecture: amd64 " "control fields"
DEPENDS=$(dpkg-deb -f "$DEB" Depends)
[[ "$DEPENDS" == *"libgrpc++-dev"* && "$DEPENDS" == *"libprotobuf-dev"* ]] ||
  fail "Depends lacks gRPC or protobuf: $DEPENDS"
# The package's files, always below one include folder, one library folder and the CMake package.
STAGE=$BUILD/package-test/driverlink # a fixed place, so that ccache serves a rebuild
rm -rf "$STAGE"
mkdir -p "$STAGE"
dpkg-deb -x "$DEB" "$STAGE/root"
(cd "$STAGE/root" && find . -type f | LC_ALL=C sort) >"$STAGE/files"
for f in ./usr/include/driverlink/driver_client.h ./usr/include/driverlink/identity.h \
  ./usr/include/driverlink/channel.h ./usr/include/driverlink/worker.h \
  ./usr/include/driverlink/proto/driver/driver.pb.h ./usr/include/driverlink/proto/api/api.pb.h \
  ./usr/lib/libdriverlink.a ./usr/lib/libdriverlink_proto.a \
  ./usr/lib/cmake/driverlink/driverlinkConfig.cmake \
  ./usr/lib/cmake/driverlink/driverlinkConfigVersion.cmake; do
  grep -qxF "$f" "$STAGE/files" || fail "the package lacks $f"
done
OUTSIDE=$(grep -Ev '^\./usr/(include/driverlink|lib/cmake/driverlink|share/doc/libdriverlink-dev)/|^\./usr/lib/libdriverlink(_proto)?\.a$' \
  "$STAGE/files" || true)
[ -z "$OUTSIDE" ] || fail "files outside the package's folders: $OUTSIDE"

step "tools/modbus-driver on its own, against the package"
cmake -S "$SOURCE/tools/modbus-driver" -B "$STAGE/build" -G Ninja \
  -DCMAKE_PREFIX_PATH="$STAGE/root/usr" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
  -DCMAKE_CXX_COMPILER_LAUNCHER="$(command -v ccache || true)" >"$STAGE/configure.log" 2>&1 ||
  { cat "$STAGE/configure.log" >&2; fail "configure"; }
expect_eq "$(sed -n 's/^driverlink_DIR:PATH=//p' "$STAGE/build/CMakeCache.txt")" \
  "$STAGE/root/usr/lib/cmake/driverlink" "the driverlink package found"
nice -n 10 cmake --build "$STAGE/build" >"$STAGE/build.log" 2>&1 ||
  { tail -50 "$STAGE/build.log" >&2; fail "build"; }
# Nothing of the repository (or its build) but the driver's own folder and the unpacked package
# is on an include path.
LEAKS=$(grep -o -- "-I[^ ]*\|-isystem [^ ]*" "$STAGE/build/compile_commands.json" |
  grep -F "$SOURCE" | grep -vF -e "$SOURCE/tools/modbus-driver" -e "$STAGE/root/" | sort -u || true)
[ -z "$LEAKS" ] || fail "the build reaches into the repository: $LEAKS"
grep -q -- "-isystem $STAGE/root/usr/include" "$STAGE/build/compile_commands.json" ||
  fail "the package's include folder is not used"

step "the driver runs"
"$STAGE/build/modbus-driver" --help >"$STAGE/help.txt" 2>&1 || fail "modbus-driver --help"
grep -q "modbus-driver: a Modbus TCP driver" "$STAGE/help.txt" || fail "no usage text: $(cat "$STAGE/help.txt")"
# Without a service it keeps trying and says why; it stops on SIGTERM.
"$STAGE/build/modbus-driver" -t 127.0.0.1:1 --project p --service-id s --reconnect 100 \
  >"$STAGE/run.txt" 2>&1 &
PID=$!
for _ in $(seq 1 100); do
  grep -q "stream .* ended" "$STAGE/run.txt" && break
  sleep 0.1
done
kill -TERM "$PID"
rc=0
wait "$PID" || rc=$?
grep -q "stream .* ended" "$STAGE/run.txt" || fail "no stream end reported: $(cat "$STAGE/run.txt")"
expect_eq "$rc" 0 "exit status after SIGTERM"
echo "PASS"
