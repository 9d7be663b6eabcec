#!/usr/bin/env bash
# Runs bench_command against the trial service with the simulated platform:
#   (a) driver-sim answering every command after 1 s, CLIENTS concurrent REST clients: commands/s
#       against the ideal CLIENTS/s (target >= 90%), errors;
#   (b) driver-sim answering at once: commands/s, the service's CPU microseconds per command (from
#       /proc/<pid>/stat) and the top entries of a CPU profile taken meanwhile.
# The trial's SQLite database, Redis and etcd (scripts/local-services.sh) and the simulators of
# scripts/sims.sh are used; everything this script starts is stopped at its end.
#
#   bench/command/run.sh [clients, default 512] [seconds, default 10]
#
# COMMAND=stop measures a command that no flow watches (the trial's flows watch "start", so each
# "start" also starts two flows at the platform).
set -euo pipefail
cd "$(dirname "$0")/../.."
CLIENTS=${1:-512}
SECONDS_EACH=${2:-10}
B=${BUILD_DIR:-build}
cmake --build "$B" --target driver driver-sim platform-sim backend-sim bench_command >/dev/null
export DRIVER_RUN_CONF=${DRIVER_RUN_CONF:-var/bench/command/conf}
WORK=var/bench/command
mkdir -p "$WORK" var/data var/log
scripts/run.sh config >/dev/null
scripts/sims.sh start >/dev/null
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  scripts/sims.sh stop >/dev/null 2>&1 || true
}
trap cleanup EXIT

# A generous file-descriptor limit: every client holds a connection.
ulimit -n 65536 2>/dev/null || true
"$B/cmd/driver/driver" -c "$DRIVER_RUN_CONF" >"$WORK/service.log" 2>&1 &
SERVICE=$!
PIDS+=("$SERVICE")
for _ in $(seq 1 100); do
  curl -s -o /dev/null localhost:8080/driver/driver/list && break
  sleep 0.2
done
TOKEN=$(DRIVER_SECRETS="$DRIVER_RUN_CONF/90-secrets.yaml" scripts/token.sh u-operator default)
H=(-H "Authorization: Bearer $TOKEN" -H 'Content-Type: application/json')
# One instance of the group serves every table of it.
curl -s -o /dev/null -X DELETE localhost:8080/driver/driverInstance/bench-one "${H[@]}" || true
curl -s -X POST localhost:8080/driver/driverInstance "${H[@]}" -d '{"id":"bench-one",
  "name":"bench","driverType":"modbus","runMode":"one","distributed":"all",
  "groupId":"grp-line1"}' >/dev/null
COMMAND=${COMMAND:-start}
BODY='{"table":"tbl-pump","tableData":"pump-1","name":"'$COMMAND'","params":{"speed":1200}}'

start_sim() {  # extra driver-sim arguments
  "$B/tools/driver-sim/driver-sim" -t 127.0.0.1:9090 --project default --driver-id modbus \
    --service-id bench-one --health-interval 0 -q --on 'run=result:"done"' "$@" \
    >"$WORK/sim.log" 2>&1 &
  SIM=$!
  PIDS+=("$SIM")
  # Connected and started: the table is routed once a command is answered.
  for _ in $(seq 1 100); do
    out=$(curl -s -X POST localhost:8080/driver/driver/command "${H[@]}" -d "$BODY" || true)
    [ "$out" = '"done"' ] && return 0
    sleep 0.2
  done
  echo "the command route did not answer: $out" >&2
  exit 1
}

cpu_ticks() { awk '{print $14 + $15}' "/proc/$SERVICE/stat"; }

echo "== (a) driver answers after 1 s, $CLIENTS clients"
start_sim --delay run=1000
"$B/bench/command/bench_command" localhost:8080/driver/driver/command "$TOKEN" "$BODY" \
  "$CLIENTS" "$SECONDS_EACH" | tee "$WORK/a.txt"
rate=$(sed -n 's/.*(\([0-9.]*\)\/s).*/\1/p' "$WORK/a.txt")
awk -v r="$rate" -v c="$CLIENTS" 'BEGIN{printf "ratio to the ideal %d/s: %.1f%% (target >= 90%%)\n", c, 100*r/c}'
kill "$SIM"; wait "$SIM" 2>/dev/null || true

echo "== (b) driver answers at once, 64 clients"
start_sim
HZ=$(getconf CLK_TCK)
before=$(cpu_ticks)
curl -s -o "$WORK/cpu.prof" "localhost:8080/driver/pprof/profile?seconds=$((SECONDS_EACH + 2))" &
PROF=$!
"$B/bench/command/bench_command" localhost:8080/driver/driver/command "$TOKEN" "$BODY" 64 \
  "$SECONDS_EACH" | tee "$WORK/b.txt"
after=$(cpu_ticks)
wait "$PROF" || true
count=$(sed -n 's/^all runs: \([0-9]*\) commands.*/\1/p' "$WORK/b.txt")
awk -v t=$((after - before)) -v hz="$HZ" -v n="$count" \
  'BEGIN{printf "service CPU: %.0f us per command (%.2f s CPU over %d commands)\n", 1e6*t/hz/n, t/hz, n}'
if [ -s "$WORK/cpu.prof" ] && command -v google-pprof >/dev/null; then
  echo "profile top entries:"
  google-pprof --text "$B/cmd/driver/driver" "$WORK/cpu.prof" 2>/dev/null | head -25 || true
fi
