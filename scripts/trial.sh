#!/usr/bin/env bash
# The end of a local trial (README "Trying it by hand", the Modbus walk-through).
#
#   scripts/trial.sh stop    stop everything the trial started from this checkout: the service of
#                            scripts/run.sh, the driver-sim, modbus-driver and modbus-test-server
#                            processes started from the repository root, the simulators
#                            (scripts/sims.sh stop) and the Redis and etcd that
#                            scripts/local-services.sh started
#   scripts/trial.sh clean   stop, then remove the trial's data (database, logs, simulator files
#                            and their copy of the platform fixture, the local Redis and etcd
#                            data), so that the next trial starts afresh; the trial configuration
#                            and its signing key (var/run/conf) stay
#
# A process counts as the trial's when its program is one of this checkout's built programs and
# it runs in the repository root, where the trial's commands are typed; test suites run their
# processes elsewhere and are left alone.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD_DIR=$(realpath -m "${BUILD_DIR:-build}")
PROGRAMS=("$BUILD_DIR/cmd/driver/driver" "$BUILD_DIR/tools/driver-sim/driver-sim"
  "$BUILD_DIR/tools/modbus-driver/modbus-driver"
  "$BUILD_DIR/tools/modbus-driver/server/modbus-test-server")

# True while the process runs; a zombie (nothing reaps it in some sandboxes) has ended.
alive() {
  local state
  state=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1) || return 1
  [ -n "$state" ] && [ "$state" != Z ]
}

# The pids of the trial's processes, one per line.
trial_pids() {
  local dir pid exe cwd program
  for dir in /proc/[0-9]*; do
    pid=${dir#/proc/}
    exe=$(readlink "$dir/exe" 2>/dev/null) || continue
    exe=${exe% (deleted)}
    cwd=$(readlink "$dir/cwd" 2>/dev/null) || continue
    [ "$cwd" = "$ROOT" ] || continue
    for program in "${PROGRAMS[@]}"; do
      if [ "$exe" = "$program" ] && alive "$pid"; then
        echo "$pid"
        break
      fi
    done
  done
}

stop_processes() {
  local pids pid
  mapfile -t pids < <(trial_pids)
  if [ "${#pids[@]}" -eq 0 ]; then
    echo "trial: no service or driver process of this checkout running" >&2
    return 0
  fi
  for pid in "${pids[@]}"; do
    echo "trial: stopping $(tr '\0' ' ' <"/proc/$pid/cmdline" | cut -c1-100 | sed 's/ *$//') (pid $pid)" >&2
    kill -TERM "$pid" 2>/dev/null || true
  done
  # The service lets requests in flight finish for up to 10 seconds, then pauses one more.
  for _ in $(seq 1 150); do
    local running=0
    for pid in "${pids[@]}"; do alive "$pid" && running=1; done
    [ "$running" = 0 ] && return 0
    sleep 0.1
  done
  for pid in "${pids[@]}"; do
    if alive "$pid"; then
      echo "trial: pid $pid still running 15 s after TERM; killing it" >&2
      kill -KILL "$pid" 2>/dev/null || true
    fi
  done
}

stop() {
  stop_processes
  scripts/sims.sh stop
  scripts/local-services.sh stop
}

clean() {
  stop
  rm -rf var/data var/log var/sims var/local
  rm -f var/*.log
  echo "trial: removed the trial's data under var/ (var/run/conf stays)" >&2
}

case "${1:-}" in
  stop) stop ;;
  clean) clean ;;
  *)
    echo "usage: $0 stop|clean" >&2
    exit 2
    ;;
esac
