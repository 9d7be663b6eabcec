#!/usr/bin/env bash
# The service's Debian package, from its contents to its purge, in a throw-away Debian root (a
# chroot: no systemd runs as PID 1 here):
#   1. the .deb: name, fields, files, conffiles, a stripped binary whose symbols are in the
#      -dbgsym package;
#   2. `apt-get install ./driver_<version>_amd64.deb`: the user, its folders, the signing key
#      (0600, the user's), the enabled unit, which `systemd-analyze verify` accepts;
#   3. the unit's command line run as the unit runs it (its user and group, working folder,
#      arguments, no new privileges, a clean environment): it answers HTTP in both languages,
#      logs into its log folder, and ends with status 0 within the unit's stop timeout on SIGTERM;
#   4. a reinstall keeps the signing key; `dpkg -r` keeps the configuration and the data,
#      `dpkg -P` leaves nothing of the package behind (the system user stays, see postrm).
#
#   driver_deb_test.sh BUILD_DIR
# Needs root, the packages of build_packages.sh, and the Redis and etcd of scripts/test-env.sh
# (DRIVER_TEST_REDIS_ADDR, DRIVER_TEST_ETCD_ENDPOINT). The Debian root is made once with
# debootstrap from $DRIVER_PACKAGE_MIRROR (default Debian's mirror) with the package's
# dependencies, and kept as a tar file in $DRIVER_PACKAGE_ROOT_CACHE; each run unpacks a fresh copy.
set -euo pipefail
BUILD=$(cd "$1" && pwd)
VERSION=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$BUILD/CMakeCache.txt")
DEB=$BUILD/packages/driver_${VERSION}_amd64.deb
DBGSYM=$BUILD/packages/driver-dbgsym_${VERSION}_amd64.ddeb
CACHE=${DRIVER_PACKAGE_ROOT_CACHE:-/var/cache/driver-tools/package-root}
MIRROR=${DRIVER_PACKAGE_MIRROR:-http://deb.debian.org/debian}
SUITE=$(sed -n 's/^VERSION_CODENAME=//p' /etc/os-release)
HERE=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR
. "$HERE/lib.sh"

[ "$(id -u)" -eq 0 ] || fail "needs root (chroot, mount)"
if [ -z "${DRIVER_TEST_REDIS_ADDR:-}" ] || [ -z "${DRIVER_TEST_ETCD_ENDPOINT:-}" ]; then
  fail "DRIVER_TEST_REDIS_ADDR and DRIVER_TEST_ETCD_ENDPOINT are not set: start scripts/test-env.sh"
fi
if [ ! -f "$DEB" ] || [ ! -f "$DBGSYM" ]; then
  fail "no $DEB and $DBGSYM: run build_packages.sh first"
fi

WORK=$(mktemp -d /tmp/driver-deb-test.XXXXXX)
ROOT=$WORK/root
PID=""
cleanup() {
  if [ -n "$PID" ] && kill -0 "$PID" 2>/dev/null; then kill -KILL "$PID" 2>/dev/null || true; fi
  release_root "$WORK" "$ROOT"
}
trap cleanup EXIT

# --- 1. the package files ---------------------------------------------------------------------
step "package fields and files"
expect_eq "$(dpkg-deb -f "$DEB" Package Version Architecture | tr '\n' ' ')" \
  "Package: driver Version: $VERSION Architecture: amd64 " "control fields"
DEPENDS=$(dpkg-deb -f "$DEB" Depends)
for dep in passwd libgrpc++ libsoci-core libmozjs-102; do
  [[ "$DEPENDS" == *"$dep"* ]] || fail "Depends lacks $dep: $DEPENDS"
done
dpkg-deb -c "$DEB" | awk '{print $6}' >"$WORK/files"
for f in ./usr/bin/driver ./etc/driver/00-config.yaml ./etc/driver/50-package.yaml \
  ./usr/share/driver/locales/zh.yaml ./usr/share/driver/locales/en.yaml \
  ./lib/systemd/system/driver.service; do
  grep -qxF "$f" "$WORK/files" || fail "the package lacks $f"
done
grep -q secrets "$WORK/files" && fail "the package ships a secrets file"
expect_eq "$(dpkg-deb -I "$DEB" conffiles)" \
  "$(printf '/etc/driver/00-config.yaml\n/etc/driver/50-package.yaml')" "conffiles"

step "stripped binary, symbols in the dbgsym package"
dpkg-deb --fsys-tarfile "$DEB" | tar -xO ./usr/bin/driver >"$WORK/driver"
readelf -S "$WORK/driver" | grep -q '\.debug_info' && fail "/usr/bin/driver keeps its debug info"
BUILD_ID=$(readelf -n "$WORK/driver" | sed -n 's/^ *Build ID: //p')
[ -n "$BUILD_ID" ] || fail "/usr/bin/driver has no build id"
DEBUG_FILE=./usr/lib/debug/.build-id/${BUILD_ID:0:2}/${BUILD_ID:2}.debug
dpkg-deb --fsys-tarfile "$DBGSYM" | tar -xO "$DEBUG_FILE" >"$WORK/driver.debug" ||
  fail "the dbgsym package lacks $DEBUG_FILE"
readelf -S "$WORK/driver.debug" 2>/dev/null | grep -q '\.debug_info' ||
  fail "$DEBUG_FILE has no debug info"
rm -f "$WORK/driver" "$WORK/driver.debug"

# --- 2. install into a fresh root -------------------------------------------------------------
step "throw-away Debian root ($SUITE)"
# systemd for systemd-analyze, whose checks need the root's own units (targets, ...).
BASE=$(base_root "$CACHE" "$SUITE" "$MIRROR" "$DEPENDS, systemd")
mkdir "$ROOT"
tar -C "$ROOT" -xf "$BASE"
# The root folder came from mktemp (mode 0700): the service user must be able to enter it.
chmod 0755 "$ROOT"
mount -t proc proc "$ROOT/proc"
snapshot "$ROOT" >"$WORK/before"
cp "$DEB" "$ROOT/tmp/"
in_root() { chroot "$ROOT" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive "$@"; }

step "apt-get install ./$(basename "$DEB")"
in_root apt-get install -y -q --no-install-recommends "/tmp/$(basename "$DEB")" >"$WORK/apt.log" 2>&1 ||
  { cat "$WORK/apt.log" >&2; fail "apt-get install"; }
expect_eq "$(in_root getent passwd driver | cut -d: -f6,7)" "/var/lib/driver:/usr/sbin/nologin" \
  "the service user"
for d in /var/lib/driver /var/log/driver; do
  expect_eq "$(in_root stat -c '%U:%G %a' "$d")" "driver:driver 750" "$d"
done
SECRETS=$ROOT/etc/driver/90-secrets.yaml
expect_eq "$(in_root stat -c '%U:%G %a' /etc/driver/90-secrets.yaml)" "driver:driver 600" \
  "the secrets file"
grep -Eq '^    SigningKey: "[0-9a-f]{64}"$' "$SECRETS" || fail "no signing key in the secrets file"
expect_eq "$(readlink "$ROOT/etc/systemd/system/multi-user.target.wants/driver.service")" \
  /lib/systemd/system/driver.service "the enabled unit"

step "systemd-analyze verify"
in_root systemd-analyze verify /lib/systemd/system/driver.service >"$WORK/verify.log" 2>&1 ||
  { cat "$WORK/verify.log" >&2; fail "systemd-analyze verify"; }
[ -s "$WORK/verify.log" ] && { cat "$WORK/verify.log" >&2; fail "systemd-analyze verify warns"; }

# --- 3. run it as the unit does ---------------------------------------------------------------
UNIT=$ROOT/lib/systemd/system/driver.service
EXEC=$(unit_value "$UNIT" ExecStart)
RUN_USER=$(unit_value "$UNIT" User)
RUN_GROUP=$(unit_value "$UNIT" Group)
WORKDIR=$(unit_value "$UNIT" WorkingDirectory)
STOP_TIMEOUT=$(unit_value "$UNIT" TimeoutStopSec)
expect_eq "$EXEC" "/usr/bin/driver -c /etc/driver" "ExecStart"

# Only the addresses of this test's servers and ports differ from the installed configuration.
NAME=driver-pkg-$$
HTTP_PORT=$(free_port)
GRPC_PORT=$(free_port)
cat >"$ROOT/etc/driver/60-test.yaml" <<EOF
App:
  ServerName: $NAME
  EtcdConfig: /config/$NAME/
  Etcd:
    Endpoints: [$DRIVER_TEST_ETCD_ENDPOINT]
  Redis:
    Addrs: [$DRIVER_TEST_REDIS_ADDR]
  JWTAuth:
    RedisPrefix: "$NAME:"
  Server:
    HTTP:
      Host: 127.0.0.1
      Port: $HTTP_PORT
    GRPC:
      Host: 127.0.0.1
      Port: $GRPC_PORT
EOF

step "start: $EXEC as $RUN_USER:$RUN_GROUP in $WORKDIR"
chroot "$ROOT" setpriv --reuid="$RUN_USER" --regid="$RUN_GROUP" --init-groups --no-new-privs \
  --reset-env /bin/sh -c "cd '$WORKDIR' && exec $EXEC" >"$WORK/service.out" 2>&1 &
PID=$!
URL=http://127.0.0.1:$HTTP_PORT/driver/none
for _ in $(seq 1 300); do
  curl -s -o /dev/null -m 1 "$URL" && break
  kill -0 "$PID" 2>/dev/null || { cat "$WORK/service.out" >&2; fail "the service ended"; }
  sleep 0.1
done
expect_eq "$(curl -s -m 5 "$URL?lang=en")" \
  '{"code":100030003,"message":"Route not found","field":"","detail":"未找到请求路由"}' \
  "English answer"
expect_eq "$(curl -s -m 5 "$URL")" \
  '{"code":100030003,"message":"未找到请求路由","field":"","detail":"未找到请求路由"}' \
  "Chinese answer (the default)"
expect_eq "$(awk '/^Uid:/ {print $2}' "/proc/$PID/status")" "$(in_root id -u driver)" "process user"
expect_eq "$(awk '/^NoNewPrivs:/ {print $2}' "/proc/$PID/status")" 1 "no new privileges"
LOG=$ROOT/var/log/driver/driver.log
CURRENT=$(readlink "$LOG")
[[ "$CURRENT" =~ ^(/var/log/driver/)?driver\.log\.[0-9]{12}$ ]] ||
  fail "$LOG is no link to the current log file: $(ls -l "$ROOT/var/log/driver")"
expect_eq "$(in_root stat -c %U "/var/log/driver/${CURRENT##*/}")" driver "the log file's owner"
grep -q "未找到请求路由" "$LOG" || fail "the answered error is not in $LOG"

step "SIGTERM"
kill -TERM "$PID"
for _ in $(seq 1 $((${STOP_TIMEOUT%s} * 10))); do
  kill -0 "$PID" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$PID" 2>/dev/null && fail "still running ${STOP_TIMEOUT} after SIGTERM"
rc=0
wait "$PID" || rc=$?
PID=""
[ "$rc" -eq 0 ] || { cat "$WORK/service.out" >&2; fail "exit status $rc after SIGTERM"; }
rm "$ROOT/etc/driver/60-test.yaml"

# --- 4. reinstall, remove, purge --------------------------------------------------------------
step "reinstall keeps the signing key"
KEY_BEFORE=$(sha256sum <"$SECRETS")
in_root apt-get install -y -q --reinstall "/tmp/$(basename "$DEB")" >"$WORK/apt.log" 2>&1 ||
  { cat "$WORK/apt.log" >&2; fail "reinstall"; }
expect_eq "$(sha256sum <"$SECRETS")" "$KEY_BEFORE" "the signing key after reinstall"
expect_eq "$(in_root stat -c '%U:%G %a' /etc/driver/90-secrets.yaml)" "driver:driver 600" \
  "the secrets file after reinstall"

step "dpkg -r keeps configuration and data"
in_root dpkg -r driver >"$WORK/dpkg.log" 2>&1 || { cat "$WORK/dpkg.log" >&2; fail "dpkg -r"; }
[ -e "$ROOT/usr/bin/driver" ] && fail "/usr/bin/driver remains after dpkg -r"
for f in /etc/driver/00-config.yaml /etc/driver/90-secrets.yaml /var/lib/driver; do
  [ -e "$ROOT$f" ] || fail "$f is gone after dpkg -r"
done

step "dpkg -P leaves nothing behind"
in_root dpkg -P driver >"$WORK/dpkg.log" 2>&1 || { cat "$WORK/dpkg.log" >&2; fail "dpkg -P"; }
snapshot "$ROOT" >"$WORK/after"
# What installing and purging may leave: the package manager's own records and logs, the user,
# and systemd-analyze's runtime files.
comm -13 "$WORK/before" "$WORK/after" |
  grep -Ev '^\./run/systemd(/|$)' |
  grep -Ev '^\./(var/lib/dpkg|var/lib/apt|var/cache/(apt|debconf|ldconfig))(/|$)' |
  grep -Ev '^\./var/log/(apt(/.*)?|dpkg\.log|alternatives\.log)$' |
  grep -Ev '^\./etc/(passwd|group|shadow|gshadow|subuid|subgid)-?$' |
  grep -Ev '^\./var/lib/systemd(/deb-systemd-helper-(enabled|masked))?$' |
  grep -Ev "^\./tmp/$(basename "$DEB")\$" >"$WORK/left" || true
[ -s "$WORK/left" ] && { cat "$WORK/left" >&2; fail "files left after dpkg -P"; }
in_root getent passwd driver >/dev/null || fail "the system user was removed"
echo "PASS"
