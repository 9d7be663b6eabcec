#!/usr/bin/env bash
# The platform and operation-backend simulators for a local trial of scripts/run.sh, so that the
# routes that read tables, users and flows or call the backend can be tried by hand.
#
#   scripts/sims.sh start    build the simulators when missing, make sure the trial's Redis and
#                            etcd run (scripts/local-services.sh), start platform-sim (fixture
#                            var/sims/platform.json, copied from configs/trial/platform.json when
#                            missing, registered in the trial's etcd under the tag sim=trial)
#                            and backend-sim (fixture
#                            configs/trial/backend.json, a fresh RSA key pair), and write
#                            60-sims.yaml into the trial configuration folder so that the service
#                            uses them; start (or restart) scripts/run.sh afterwards
#   scripts/sims.sh reload   make platform-sim read var/sims/platform.json again (after editing
#                            its tables by hand)
#   scripts/sims.sh stop     stop both and remove 60-sims.yaml
#
# What the simulators were asked is in var/sims/platform-calls.jsonl and
# var/sims/backend-requests.jsonl.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
CONF=${DRIVER_RUN_CONF:-var/run/conf}
DIR=var/sims
ETCD=127.0.0.1:${DRIVER_LOCAL_ETCD_PORT:-2379}
PLAIN_TEXT=trial

wait_line() {  # file, prefix: prints the rest of the first line that starts with prefix
  for _ in $(seq 1 100); do
    local line
    line=$(grep -m1 "^$2" "$1" 2>/dev/null || true)
    if [ -n "$line" ]; then echo "${line#"$2"}"; return 0; fi
    sleep 0.1
  done
  echo "no '$2' in $1:" >&2
  cat "$1" >&2
  return 1
}

stop() {
  for name in platform-sim backend-sim; do
    if [ -f "$DIR/$name.pid" ]; then
      kill "$(cat "$DIR/$name.pid")" 2>/dev/null || true
      rm -f "$DIR/$name.pid"
    fi
  done
  rm -f "$CONF/60-sims.yaml"
}

start() {
  stop
  if [ ! -x "$BUILD_DIR/tools/platform-sim/platform-sim" ] || [ ! -x "$BUILD_DIR/tools/backend-sim/backend-sim" ] ||
    [ ! -x "$BUILD_DIR/tools/driver-sim/driver-sim" ]; then
    BUILD_TARGETS="platform-sim backend-sim driver-sim" scripts/build.sh
  fi
  scripts/local-services.sh start
  mkdir -p "$DIR" "$CONF"
  (
    umask 077
    openssl genrsa -traditional -out "$DIR/backend-key.pem" 2048 2>/dev/null
  )
  openssl rsa -in "$DIR/backend-key.pem" -pubout -out "$DIR/backend-pub.pem" 2>/dev/null
  [ -f "$DIR/platform.json" ] || cp configs/trial/platform.json "$DIR/platform.json"
  "$BUILD_DIR/tools/platform-sim/platform-sim" --fixture "$DIR/platform.json" \
    --etcd "$ETCD" --metadata sim=trial --record "$DIR/platform-calls.jsonl" \
    >"$DIR/platform-sim.log" 2>&1 &
  echo $! >"$DIR/platform-sim.pid"
  "$BUILD_DIR/tools/backend-sim/backend-sim" --public-key "$DIR/backend-pub.pem" \
    --fixture configs/trial/backend.json --plain-text "$PLAIN_TEXT" \
    --record "$DIR/backend-requests.jsonl" >"$DIR/backend-sim.log" 2>&1 &
  echo $! >"$DIR/backend-sim.pid"
  wait_line "$DIR/platform-sim.log" "platform-sim listening on " >/dev/null
  local backend
  backend=$(wait_line "$DIR/backend-sim.log" "backend-sim listening on ")
  (
    umask 077
    {
      echo "# Written by scripts/sims.sh start: the trial's platform and backend simulators."
      echo "App:"
      echo "  API:"
      echo "    Type: tenant"
      echo "    AK: ak-trial"
      echo "    SK: sk-trial"
      echo "    Metadata:"
      echo "      sim: trial"
      echo "Operation:"
      echo "  Schema: http"
      echo "  Host: \"$backend\""
      echo "  PlainText: $PLAIN_TEXT"
      echo "  SigningKey: |"
      sed 's/^/    /' "$DIR/backend-key.pem"
    } >"$CONF/60-sims.yaml"
  )
  echo "platform-sim and backend-sim ($backend) running; wrote $CONF/60-sims.yaml" >&2
}

reload() {
  local before
  before=$(grep -c "^platform-sim reloaded " "$DIR/platform-sim.log" || true)
  kill -HUP "$(cat "$DIR/platform-sim.pid")"
  for _ in $(seq 1 50); do
    if [ "$(grep -c "^platform-sim reloaded " "$DIR/platform-sim.log" || true)" -gt "$before" ]; then
      echo "platform-sim read $DIR/platform.json again" >&2
      return 0
    fi
    sleep 0.1
  done
  echo "platform-sim did not read $DIR/platform.json again; see $DIR/platform-sim.log" >&2
  return 1
}

case "${1:-start}" in
  start) start ;;
  reload) reload ;;
  stop) stop ;;
  *) echo "usage: $0 [start|reload|stop]" >&2; exit 2 ;;
esac
