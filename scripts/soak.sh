#!/usr/bin/env bash
# Soak run: the service under a steady mixed load for a while, watching that it stays up, that
# no request hangs and that its memory, threads and open files do not grow.
#
#   scripts/soak.sh [MINUTES]      default 10
#
# It starts, on loopback and under the run folder ($SOAK_DIR, default var/soak/<UTC time>):
# its own Redis and etcd (scripts/local-services.sh), platform-sim (a copy of the trial fixture
# with a third group, grp-churn), backend-sim, the service (configs/config.yaml, SQLite, with the
# soak's addresses on top) and driver-sim drivers:
#   line1-one, line2-one   "one" drivers of grp-line1 (echo) and grp-line2 (20 ms, then a result)
#   churn-1..3             "node" drivers of grp-churn (a cluster head with a reload every 10 s);
#                          each connects for 3-7 s, reports four events, leaves, and again
# and drives, with curl in parallel loops, commands and tag writes (tbl-pump, line 1), list
# queries (driver list, instances, events, instructs with query documents) and batch runs on
# tbl-sensor (sync over 10 records, async over 50 and its log).
#
# Programs: the service and simulators come from $BUILD_DIR (default build/), e.g.
# BUILD_DIR=/work/main/build scripts/soak.sh. Ports: $SOAK_PORT_BASE (default 18600) is HTTP,
# +1 gRPC, +2 platform-sim, +3 backend-sim; Redis $SOAK_REDIS_PORT (default base+4), etcd
# $SOAK_ETCD_PORT and $SOAK_ETCD_PEER_PORT (default base+5, base+6).
#
# The service's RSS, threads and open fds (/proc/<pid>) go to samples.csv every minute; "start"
# is the sample at the end of the warm-up (the first minute, or a fifth of a short run, under
# load), "middle" the one at half time, "end" the one taken after the load stopped, the churn
# drivers left and connections settled ($SOAK_SETTLE seconds, default 15). The run fails (exit 1)
# when:
#   - the service died, or a request took longer than $SOAK_REQUEST_BOUND seconds (default 30;
#     commands have the service's own deadline of 20 s),
#   - threads at the end exceed the start by more than $SOAK_THREAD_MARGIN (default 4), or open
#     fds by more than $SOAK_FD_MARGIN (default 16): with the churn drivers gone and the load
#     stopped, both must be back near where the loaded service stood after warm-up,
#   - RSS at the end exceeds the start by more than $SOAK_RSS_MIB MiB (default 32),
#   - at the end (GET /driver/metrics) other drivers than the two steady ones are still
#     registered, or requests are still in flight, waiting for a database connection or queued,
#   - the service, sent SIGTERM after the end sample, does not exit with status 0 within 20 s.
# The run folder keeps the logs, samples.csv, what the fds were (fds-*.txt) and /driver/metrics
# (metrics-*.txt) at each sample, and report.txt. Everything it started is stopped on exit.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
MINUTES=${1:-10}
[[ $MINUTES =~ ^[1-9][0-9]*$ ]] || { echo "usage: $0 [minutes]" >&2; exit 2; }
BUILD_DIR=$(realpath "${BUILD_DIR:-build}")
RUN=$(realpath -m "${SOAK_DIR:-var/soak/$(date -u +%Y%m%dT%H%M%SZ)}")
BASE=${SOAK_PORT_BASE:-18600}
HTTP_PORT=$BASE GRPC_PORT=$((BASE + 1)) PLATFORM_PORT=$((BASE + 2)) BACKEND_PORT=$((BASE + 3))
export DRIVER_LOCAL_DIR=$RUN/local
export DRIVER_LOCAL_REDIS_PORT=${SOAK_REDIS_PORT:-$((BASE + 4))}
export DRIVER_LOCAL_ETCD_PORT=${SOAK_ETCD_PORT:-$((BASE + 5))}
export DRIVER_LOCAL_ETCD_PEER_PORT=${SOAK_ETCD_PEER_PORT:-$((BASE + 6))}
BOUND=${SOAK_REQUEST_BOUND:-30}
SETTLE=${SOAK_SETTLE:-15}
THREAD_MARGIN=${SOAK_THREAD_MARGIN:-4}
FD_MARGIN=${SOAK_FD_MARGIN:-16}
RSS_MIB=${SOAK_RSS_MIB:-32}
TOTAL=$((MINUTES * 60))
WARMUP=$((TOTAL / 5 < 60 ? TOTAL / 5 : 60))
URL=http://127.0.0.1:$HTTP_PORT
SIM=$BUILD_DIR/tools/driver-sim/driver-sim
for program in cmd/driver/driver tools/driver-sim/driver-sim tools/platform-sim/platform-sim \
  tools/backend-sim/backend-sim; do
  [ -x "$BUILD_DIR/$program" ] || { echo "soak: no $BUILD_DIR/$program (set BUILD_DIR)" >&2; exit 2; }
done
mkdir -p "$RUN/load"
echo "soak: $MINUTES min, run folder $RUN, programs from $BUILD_DIR" >&2

SERVICE_PID="" SIM_PIDS=() LOAD_PIDS=() DIED="" STOPPED=""

alive() {
  local state
  state=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1) || return 1
  [ -n "$state" ] && [ "$state" != Z ]
}

stop_pid() {  # pid, seconds to wait after TERM before KILL
  local pid=$1
  alive "$pid" || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 1 $(($2 * 10))); do
    alive "$pid" || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
}

cleanup() {
  local pid
  touch "$RUN/stop"
  for pid in "${LOAD_PIDS[@]}"; do stop_pid "$pid" 1; done
  for pid in "$RUN"/load/churn-*.pid; do [ -s "$pid" ] && stop_pid "$(cat "$pid")" 5; done
  [ -n "$SERVICE_PID" ] && stop_pid "$SERVICE_PID" 15
  for pid in "${SIM_PIDS[@]}"; do stop_pid "$pid" 5; done
  scripts/local-services.sh stop >/dev/null 2>&1 || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM

wait_line() {  # file, prefix: waits up to 30 s for a line starting with prefix
  for _ in $(seq 1 300); do
    grep -q "^$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "soak: no '$2' in $1" >&2
  tail -20 "$1" >&2
  return 1
}

start_peers() {
  scripts/local-services.sh start 2>"$RUN/local-services.log"
  # The trial fixture plus a group whose nodes come and go.
  jq '.tables["tbl-churn-a"] = (.tables["tbl-fan"] | .schema.name = "churn-a"
        | .schema.device.groupId = "grp-churn" | .schema.device.events = [{"id": "alarm"}]
        | .records = [{"id": "churn-a-1", "name": "a1"}])
      | .tables["tbl-churn-b"] = (.tables["tbl-churn-a"] | .schema.name = "churn-b"
        | .records = [{"id": "churn-b-1", "name": "b1"}])' \
    configs/trial/platform.json >"$RUN/platform.json"
  "$BUILD_DIR/tools/platform-sim/platform-sim" --fixture "$RUN/platform.json" \
    --etcd "127.0.0.1:$DRIVER_LOCAL_ETCD_PORT" --metadata sim=soak --port "$PLATFORM_PORT" \
    >"$RUN/platform-sim.log" 2>&1 &
  SIM_PIDS+=($!)
  openssl genrsa -traditional -out "$RUN/backend-key.pem" 2048 2>/dev/null
  openssl rsa -in "$RUN/backend-key.pem" -pubout -out "$RUN/backend-pub.pem" 2>/dev/null
  "$BUILD_DIR/tools/backend-sim/backend-sim" --public-key "$RUN/backend-pub.pem" \
    --fixture configs/trial/backend.json --plain-text soak --port "$BACKEND_PORT" \
    >"$RUN/backend-sim.log" 2>&1 &
  SIM_PIDS+=($!)
  wait_line "$RUN/platform-sim.log" "platform-sim listening on "
  wait_line "$RUN/backend-sim.log" "backend-sim listening on "
}

# The shipped configuration (configs/config.yaml) with the soak's addresses, files and simulators
# on top; files of the folder are read in name order and later ones win.
write_config() {
  mkdir -p "$RUN/conf" "$RUN/data"
  ln -sfn "$ROOT/configs/config.yaml" "$RUN/conf/00-config.yaml"
  (
    umask 077
    printf 'App:\n  JWTAuth:\n    SigningKey: "%s"\n' "$(openssl rand -hex 32)" >"$RUN/conf/90-secrets.yaml"
  )
  cat >"$RUN/conf/50-soak.yaml" <<YAML
App:
  Etcd:
    Endpoints: [127.0.0.1:$DRIVER_LOCAL_ETCD_PORT]
  Database:
    Sqlite3:
      Path: $RUN/data/driver.db
  Redis:
    Addrs: [127.0.0.1:$DRIVER_LOCAL_REDIS_PORT]
  Server:
    HTTP:
      Host: 127.0.0.1
      Port: $HTTP_PORT
      Timeout: 20
    GRPC:
      Host: 127.0.0.1
      Port: $GRPC_PORT
      Timeout: 20
  LocaleDir: $ROOT/configs/locales
  API:
    Type: tenant
    AK: ak-trial
    SK: sk-trial
    Metadata:
      sim: soak
Operation:
  Schema: http
  Host: "127.0.0.1:$BACKEND_PORT"
  PlainText: soak
  SigningKey: |
$(sed 's/^/    /' "$RUN/backend-key.pem")
YAML
}

token() {  # a fresh token of u-operator, written where the load loops read it
  DRIVER_SECRETS=$RUN/conf/90-secrets.yaml scripts/token.sh u-operator default >"$RUN/token.new"
  mv "$RUN/token.new" "$RUN/token"
}

start_service() {
  "$BUILD_DIR/cmd/driver/driver" -c "$RUN/conf" >"$RUN/driver.log" 2>&1 &
  SERVICE_PID=$!
  for _ in $(seq 1 300); do
    grep -q 'HTTP服务已就绪' "$RUN/driver.log" && return 0
    alive "$SERVICE_PID" || break
    sleep 0.1
  done
  echo "soak: the service did not come up" >&2
  tail -20 "$RUN/driver.log" >&2
  return 1
}

# One request: appends "<kind> <HTTP status> <service code>" to the caller's log, or
# "<kind> hung -" when it outlived the bound, "<kind> curl<N> -" when curl failed otherwise.
request() {  # log, kind, method, path, [body]
  local log=$1 kind=$2 method=$3 path=$4 body=${5:-} status rc code=-
  local args=(-s -o "$log.body" -w '%{http_code}' --max-time "$BOUND" -X "$method"
    -H "Authorization: Bearer $(<"$RUN/token")" -H 'Content-Type: application/json')
  [ -n "$body" ] && args+=(-d "$body")
  rc=0
  status=$(curl "${args[@]}" "$URL$path") || rc=$?
  if [ "$rc" = 28 ]; then
    echo "$kind hung -" >>"$log"
  elif [ "$rc" != 0 ]; then
    echo "$kind curl$rc -" >>"$log"
  else
    if [ "$status" -ge 400 ]; then
      code=$(grep -o '"code":[0-9-]*' "$log.body" | head -1 | cut -d: -f2)
      code=${code:--}
    fi
    echo "$kind $status $code" >>"$log"
  fi
}

running() { [ ! -e "$RUN/stop" ]; }

load_commands() {
  local log=$RUN/load/commands.log i=0
  while running; do
    i=$((i + 1))
    request "$log" command POST /driver/driver/command \
      "{\"table\":\"tbl-pump\",\"tableData\":\"pump-$((i % 2 + 1))\",\"name\":\"start\",\"params\":{\"speed\":$i}}"
    request "$log" tag POST /driver/driver/x/tag \
      "{\"table\":\"tbl-pump\",\"tableData\":\"pump-$((i % 2 + 1))\",\"id\":\"speed\",\"params\":$i}"
  done
}

query() { jq -rn --arg q "$1" '$q|@uri'; }

load_lists() {
  local log=$RUN/load/lists.log
  local instances events instructs
  instances="/driver/driverInstance?query=$(query '{"filter":{"groupId":"grp-churn"},"withCount":true}')"
  events="/driver/event?query=$(query '{"filter":{"event":"overheat"},"sort":{"time":-1},"limit":20}')"
  instructs="/driver/instruct?query=$(query '{"project":{"user":1,"command":1,"time":1},"sort":{"time":-1},"limit":20}')"
  while running; do
    request "$log" driver-list GET /driver/driver/list
    request "$log" instance-list GET "$instances"
    request "$log" event-list GET "$events"
    request "$log" instruct-list GET "$instructs"
    sleep 0.1
  done
}

load_batches() {
  local log=$RUN/load/batches.log id
  local ten fifty
  ten=$(seq -f '"sensor-%03g"' -s, 1 10)
  fifty=$(seq -f '"sensor-%03g"' -s, 51 100)
  while running; do
    request "$log" batch-sync POST /driver/driver/batchRun "{\"tableId\":\"tbl-sensor\",
      \"tableDataIds\":[$ten],\"type\":\"sync\",\"command\":{\"name\":\"calibrate\",\"params\":{\"zero\":50}}}"
    request "$log" batch-async POST /driver/driver/batchRun "{\"tableId\":\"tbl-sensor\",
      \"tableDataIds\":[$fifty],\"type\":\"async\",\"command\":{\"name\":\"calibrate\",\"params\":{\"zero\":10}}}"
    id=$(tr -d '"' <"$log.body")
    sleep 1
    [[ $id =~ ^[0-9a-f-]+$ ]] && request "$log" batch-log GET "/driver/driver/batchRunLog/$id"
  done
}

# A node of grp-churn that keeps connecting for a few seconds, reporting events, and leaving.
churn() {  # n
  local log=$RUN/load/churn-$1.log
  while running; do
    timeout 30 "$SIM" -t "127.0.0.1:$GRPC_PORT" --project default --driver-id modbus \
      --service-id "churn-$1" --duration $((3 + RANDOM % 5)) -q \
      --event '{"table":"tbl-pump","id":"pump-1","eventId":"overheat","data":{"temp":91.5}}' \
      --event '{"table":"tbl-pump","id":"pump-2","eventId":"overheat","data":{"temp":88}}' \
      --event '{"table":"tbl-churn-a","id":"churn-a-1","eventId":"alarm","data":{"n":1}}' \
      --event '{"table":"tbl-churn-a","id":"churn-a-1","eventId":"alarm","data":{"n":2}}' \
      >>"$log" 2>&1 &
    echo $! >"$RUN/load/churn-$1.pid"
    wait $! || echo "driver-sim exit $?" >>"$log"
    sleep $((RANDOM % 3))
  done
}

create_instances() {
  local log=$RUN/load/setup.log body
  for body in \
    '{"id":"line1-one","name":"line1","driverType":"modbus","runMode":"one","distributed":"all","groupId":"grp-line1"}' \
    '{"id":"line2-one","name":"line2","driverType":"modbus","runMode":"one","distributed":"all","groupId":"grp-line2"}' \
    '{"id":"churn-head","name":"churn","driverType":"modbus","runMode":"cluster","distributed":"average","groupId":"grp-churn","device":{"host":"10.0.0.9","port":502},"autoReload":{"disable":false,"cronExpression":"*/10 * * * * *"}}' \
    '{"id":"churn-1","name":"churn-1","driverType":"modbus","runMode":"node","distributed":"average","groupId":"grp-churn"}' \
    '{"id":"churn-2","name":"churn-2","driverType":"modbus","runMode":"node","distributed":"average","groupId":"grp-churn"}' \
    '{"id":"churn-3","name":"churn-3","driverType":"modbus","runMode":"node","distributed":"average","groupId":"grp-churn"}'; do
    request "$log" create POST /driver/driverInstance "$body"
  done
  if grep -qv '^create 2' "$log"; then
    echo "soak: creating the instances failed:" >&2
    cat "$log" >&2
    return 1
  fi
}

start_steady_drivers() {
  "$SIM" -t "127.0.0.1:$GRPC_PORT" --project default --driver-id modbus --service-id line1-one \
    --health-interval 0 -q --on run=echo >"$RUN/line1.log" 2>&1 &
  SIM_PIDS+=($!)
  "$SIM" -t "127.0.0.1:$GRPC_PORT" --project default --driver-id modbus --service-id line2-one \
    --health-interval 0 -q --on 'run=result:"calibrated"' --delay run=20 >"$RUN/line2.log" 2>&1 &
  SIM_PIDS+=($!)
  wait_line "$RUN/line1.log" "ready line1-one"
  wait_line "$RUN/line2.log" "ready line2-one"
}

# samples.csv: seconds since the load began, label, RSS in KiB, threads, open fds, and the bytes
# the allocator has handed out and not got back (KiB; GET /driver/pprof/memstats), which tells
# live data from memory the allocator merely keeps.
sample() {  # seconds, label
  local rss threads fds heap
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$SERVICE_PID/status")
  threads=$(awk '/^Threads:/ {print $2}' "/proc/$SERVICE_PID/status")
  fds=$(find "/proc/$SERVICE_PID/fd" -mindepth 1 -maxdepth 1 | wc -l)
  heap=$(curl -s --max-time 10 "$URL/driver/pprof/memstats" |
    jq -r '(.allocator["generic.current_allocated_bytes"] // 0) / 1024 | floor' 2>/dev/null) || heap=-
  echo "$1,$2,$rss,$threads,$fds,${heap:--}" >>"$RUN/samples.csv"
  # What the fds are, for finding a leak: their targets and the service's TCP connections.
  {
    find "/proc/$SERVICE_PID/fd" -mindepth 1 -maxdepth 1 -printf '%l\n' | sed 's/[0-9]*]$/]/' |
      sort | uniq -c
    ss -tanp 2>/dev/null | grep "pid=$SERVICE_PID," | awk '{print $1, $4, $5}' | sort
  } >"$RUN/fds-$1-$2.txt"
  curl -s --max-time 10 "$URL/driver/metrics" >"$RUN/metrics-$1-$2.txt" || true
}

# The measured part: the load for MINUTES, a sample every minute, then the quiet end.
drive() {
  local began=$SECONDS next=60 mid_at=$((TOTAL / 2)) start_done=0 mid_done=0 now
  load_commands & LOAD_PIDS+=($!)
  load_lists & LOAD_PIDS+=($!)
  load_batches & LOAD_PIDS+=($!)
  for n in 1 2 3; do churn "$n" & LOAD_PIDS+=($!); done
  echo "seconds,label,rss_kib,threads,fds,heap_kib" >"$RUN/samples.csv"
  touch "$RUN"/load/{commands,lists,batches}.log
  while [ $((SECONDS - began)) -lt "$TOTAL" ]; do
    sleep 1
    now=$((SECONDS - began))
    alive "$SERVICE_PID" || { DIED="the service died after $now s"; return 1; }
    if [ "$start_done" = 0 ] && [ "$now" -ge "$WARMUP" ]; then
      sample "$now" start; start_done=1
    elif [ "$mid_done" = 0 ] && [ "$now" -ge "$mid_at" ]; then
      sample "$now" middle; mid_done=1
    elif [ "$now" -ge "$next" ]; then
      sample "$now" minute
    fi
    [ "$now" -ge "$next" ] && { next=$((next + 60)); token; }
  done
  touch "$RUN/stop"
  for pid in "${LOAD_PIDS[@]}"; do wait "$pid" || true; done
  LOAD_PIDS=()
  sleep "$SETTLE"
  alive "$SERVICE_PID" || { DIED="the service died at the end"; return 1; }
  sample $((SECONDS - began)) end
}

metric_sum() {  # name, file: the sum of the family's samples
  awk -v name="$1" '$1 == name || index($1, name "{") == 1 {sum += $2} END {print sum + 0}' "$2"
}

# SIGTERM; the service has its shutdown time (10 s) and a margin to exit with status 0.
stop_service() {
  local rc=0
  kill -TERM "$SERVICE_PID"
  for _ in $(seq 1 200); do
    alive "$SERVICE_PID" || break
    sleep 0.1
  done
  if alive "$SERVICE_PID"; then
    STOPPED="still running 20 s after SIGTERM"
    return
  fi
  wait "$SERVICE_PID" || rc=$?
  STOPPED="exit status $rc"
  SERVICE_PID=""
}

report() {
  local failed=0
  echo
  echo "== requests served, by kind (HTTP 2xx)"
  cat "$RUN"/load/{commands,lists,batches}.log | awk '$2 ~ /^2/ {n[$1]++} END {for (k in n) printf "  %-14s %d\n", k, n[k]}' | sort
  echo "== errors, by kind, HTTP status and service code"
  cat "$RUN"/load/{commands,lists,batches}.log | awk '$2 !~ /^2/ {n[$1" "$2" "$3]++} END {for (k in n) printf "  %-30s %d\n", k, n[k]}' | sort
  echo "== driver reports (churn drivers): connections, event answers"
  printf '  %-30s %d\n' connections "$(cat "$RUN"/load/churn-*.log | grep -c '^ready ')"
  cat "$RUN"/load/churn-*.log | awk '$1 == "report" {s = $3; for (i = 4; i <= NF && $i !~ /^info=/; i++) s = s " " $i; n[s]++}
    /^driver-sim exit/ {n[$0]++} END {for (k in n) printf "  %-30s %d\n", k, n[k]}' | sort
  echo "== service process (RSS KiB, threads, fds, allocated heap KiB)"
  awk -F, '{printf "  %-8s %-8s %-10s %-8s %-6s %s\n", $1, $2, $3, $4, $5, $6}' "$RUN/samples.csv"
  if [ -n "$DIED" ]; then
    echo "FAIL: $DIED"
    tail -20 "$RUN/driver.log" | sed 's/^/  /'
    return 1
  fi
  local s_rss s_threads s_fds e_rss e_threads e_fds
  IFS=, read -r _ _ s_rss s_threads s_fds _ < <(grep ',start,' "$RUN/samples.csv")
  IFS=, read -r _ _ e_rss e_threads e_fds _ < <(grep ',end,' "$RUN/samples.csv")
  if grep -q ' hung ' "$RUN"/load/*.log; then
    echo "FAIL: $(grep -h ' hung ' "$RUN"/load/*.log | wc -l) request(s) outlived $BOUND s"; failed=1
  fi
  if [ $((e_threads - s_threads)) -gt "$THREAD_MARGIN" ]; then
    echo "FAIL: threads grew from $s_threads to $e_threads"; failed=1
  fi
  if [ $((e_fds - s_fds)) -gt "$FD_MARGIN" ]; then
    echo "FAIL: open fds grew from $s_fds to $e_fds"; failed=1
  fi
  # Once the churn drivers left and the load stopped, only the two steady drivers stay
  # registered and nothing waits.
  local end_metrics services waiting
  end_metrics=$(find "$RUN" -maxdepth 1 -name 'metrics-*-end.txt' | head -1)
  end_metrics=${end_metrics:-/dev/null}
  services=$(metric_sum driver_link_services "$end_metrics")
  waiting=$(($(metric_sum driver_link_requests_in_flight "$end_metrics") +
    $(metric_sum driver_db_connections_in_use "$end_metrics") +
    $(metric_sum driver_executor_queue_depth "$end_metrics")))
  echo "== at the end: $services driver services registered, $waiting requests in flight or queued"
  if [ "$services" != 2 ] || [ "$waiting" != 0 ]; then
    echo "FAIL: expected 2 registered driver services and nothing in flight"; failed=1
  fi
  if [ $(((e_rss - s_rss) / 1024)) -gt "$RSS_MIB" ]; then
    echo "FAIL: RSS grew by $(((e_rss - s_rss) / 1024)) MiB (bound $RSS_MIB)"; failed=1
  fi
  echo "== stopped by SIGTERM: $STOPPED"
  if [ "$STOPPED" != "exit status 0" ]; then
    echo "FAIL: the service did not stop cleanly"; failed=1
  fi
  [ "$failed" = 0 ] && echo "PASS: no hang; threads, fds and RSS within bounds; a clean stop"
  return "$failed"
}

start_peers
write_config
token
start_service
create_instances
start_steady_drivers
drive || true
[ -z "$DIED" ] && stop_service
status=0
report >"$RUN/report.txt" || status=$?
cat "$RUN/report.txt"
exit "$status"
