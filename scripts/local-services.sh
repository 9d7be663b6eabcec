#!/usr/bin/env bash
# The Redis and etcd of a local trial, on loopback.
#
#   scripts/local-services.sh [start]   make sure a Redis and an etcd answer (default
#                                       127.0.0.1:6379 and 127.0.0.1:2379); start the ones that
#                                       do not, with their data and pid files under var/local/
#   scripts/local-services.sh stop      stop the Redis and etcd that `start` started (found by
#                                       their pid files); servers it did not start are left alone
#
# DRIVER_LOCAL_DIR, DRIVER_LOCAL_REDIS_PORT, DRIVER_LOCAL_ETCD_PORT and
# DRIVER_LOCAL_ETCD_PEER_PORT change the folder and the ports.
set -euo pipefail
cd "$(dirname "$0")/.."
DIR=${DRIVER_LOCAL_DIR:-$PWD/var/local}
REDIS_PORT=${DRIVER_LOCAL_REDIS_PORT:-6379}
ETCD_PORT=${DRIVER_LOCAL_ETCD_PORT:-2379}
ETCD_PEER_PORT=${DRIVER_LOCAL_ETCD_PEER_PORT:-2380}
HOST=127.0.0.1

wait_for() {  # name, log, command...: up to 30 seconds (each check ends within 2 seconds)
  local name=$1 log=$2; shift 2
  local deadline=$((SECONDS + 30))
  while [ "$SECONDS" -lt "$deadline" ]; do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  echo "$name did not come up within 30 seconds; see $log" >&2
  return 1
}

redis_answers() { timeout 2 redis-cli -h $HOST -p "$REDIS_PORT" ping; }
etcd_answers() {
  ETCDCTL_API=3 timeout 2 etcdctl --endpoints=$HOST:"$ETCD_PORT" --dial-timeout=1s \
    --command-timeout=1s endpoint health
}

start() {
  mkdir -p "$DIR"
  if redis_answers >/dev/null 2>&1; then
    echo "redis: already answering on $HOST:$REDIS_PORT" >&2
  else
    echo "redis: starting on $HOST:$REDIS_PORT (data in $DIR/redis)" >&2
    mkdir -p "$DIR/redis"
    redis-server --port "$REDIS_PORT" --bind $HOST --daemonize yes --dir "$DIR/redis" \
      --logfile "$DIR/redis/redis.log" --pidfile "$DIR/redis/redis.pid" >/dev/null
    wait_for redis "$DIR/redis/redis.log" redis_answers
  fi

  if etcd_answers >/dev/null 2>&1; then
    echo "etcd: already answering on $HOST:$ETCD_PORT" >&2
  else
    echo "etcd: starting on $HOST:$ETCD_PORT (data in $DIR/etcd)" >&2
    mkdir -p "$DIR/etcd"
    nohup etcd --name driver-local --data-dir "$DIR/etcd/data" \
      --listen-client-urls http://$HOST:"$ETCD_PORT" \
      --advertise-client-urls http://$HOST:"$ETCD_PORT" \
      --listen-peer-urls http://$HOST:"$ETCD_PEER_PORT" \
      --initial-advertise-peer-urls http://$HOST:"$ETCD_PEER_PORT" \
      --initial-cluster driver-local=http://$HOST:"$ETCD_PEER_PORT" --initial-cluster-state new \
      >"$DIR/etcd/etcd.log" 2>&1 &
    echo $! >"$DIR/etcd/etcd.pid"
    wait_for etcd "$DIR/etcd/etcd.log" etcd_answers
  fi
}

# True while the process runs; a zombie (nothing reaps it in some sandboxes) has ended.
alive() {
  local state
  state=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1) || return 1
  [ -n "$state" ] && [ "$state" != Z ]
}

stop_one() {  # name, pid file, program name the process must carry
  local name=$1 pidfile=$2 program=$3 pid
  if [ ! -s "$pidfile" ]; then
    echo "$name: not started by this script" >&2
    return 0
  fi
  pid=$(cat "$pidfile")
  if ! [[ $pid =~ ^[0-9]+$ ]] || ! alive "$pid" ||
    ! tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q "$program"; then
    echo "$name: pid $pid in $pidfile is not a running $program; left alone" >&2
    rm -f "$pidfile"
    return 0
  fi
  kill -TERM "$pid"
  for _ in $(seq 1 100); do
    alive "$pid" || break
    sleep 0.1
  done
  if alive "$pid"; then
    echo "$name: still running 10 s after TERM; killing it" >&2
    kill -KILL "$pid" || true
  fi
  rm -f "$pidfile"
  echo "$name: stopped (pid $pid)" >&2
}

case "${1:-start}" in
  start) start ;;
  stop)
    stop_one redis "$DIR/redis/redis.pid" redis-server
    stop_one etcd "$DIR/etcd/etcd.pid" etcd
    ;;
  *)
    echo "usage: $0 [start|stop]" >&2
    exit 2
    ;;
esac
