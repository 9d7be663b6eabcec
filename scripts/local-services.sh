#!/usr/bin/env bash
# Makes sure a Redis and an etcd answer on the default local addresses (127.0.0.1:6379 and
# 127.0.0.1:2379). Starts the ones that do not answer, with their data under var/local/.
set -euo pipefail
cd "$(dirname "$0")/.."
DIR=${DRIVER_LOCAL_DIR:-$PWD/var/local}
mkdir -p "$DIR"

wait_for() {  # name, log, command...
  local name=$1 log=$2; shift 2
  for _ in $(seq 1 100); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  echo "$name did not come up; see $log" >&2
  return 1
}

if redis-cli -h 127.0.0.1 -p 6379 ping >/dev/null 2>&1; then
  echo "redis: already answering on 127.0.0.1:6379" >&2
else
  echo "redis: starting on 127.0.0.1:6379 (data in $DIR/redis)" >&2
  mkdir -p "$DIR/redis"
  redis-server --port 6379 --bind 127.0.0.1 --daemonize yes --dir "$DIR/redis" \
    --logfile "$DIR/redis/redis.log" --pidfile "$DIR/redis/redis.pid" >/dev/null
  wait_for redis "$DIR/redis/redis.log" redis-cli -h 127.0.0.1 -p 6379 ping
fi

if ETCDCTL_API=3 etcdctl --endpoints=127.0.0.1:2379 --dial-timeout=1s endpoint health >/dev/null 2>&1; then
  echo "etcd: already answering on 127.0.0.1:2379" >&2
else
  echo "etcd: starting on 127.0.0.1:2379 (data in $DIR/etcd)" >&2
  mkdir -p "$DIR/etcd"
  nohup etcd --name driver-local --data-dir "$DIR/etcd/data" \
    --listen-client-urls http://127.0.0.1:2379 --advertise-client-urls http://127.0.0.1:2379 \
    --listen-peer-urls http://127.0.0.1:2380 --initial-advertise-peer-urls http://127.0.0.1:2380 \
    --initial-cluster driver-local=http://127.0.0.1:2380 --initial-cluster-state new \
    >"$DIR/etcd/etcd.log" 2>&1 &
  echo $! >"$DIR/etcd/etcd.pid"
  wait_for etcd "$DIR/etcd/etcd.log" env ETCDCTL_API=3 etcdctl --endpoints=127.0.0.1:2379 --dial-timeout=1s endpoint health
fi
