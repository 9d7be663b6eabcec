#!/usr/bin/env bash
# Starts and stops the servers the integration tests run against, all on loopback ports inside one
# folder (default /tmp/driver-test-env, or $DRIVER_TEST_ENV_DIR):
#   Redis standalone, a 3-node Redis Cluster (no replicas), etcd, PostgreSQL and MariaDB.
#
#   eval "$(scripts/test-env.sh start)"   start what is not running yet, wait until every server
#                                          answers, print the environment as `export` lines
#   scripts/test-env.sh env                print the environment of a started folder
#   scripts/test-env.sh stop               stop every server of the folder and remove it
#   scripts/test-env.sh halt SERVER        stop one server and keep its data, as a crash or an
#                                          operator would; `start` brings it back. SERVER is
#                                          redis, etcd, pg, mysql or cluster:PORT (one node)
#
# DRIVER_TEST_ENV_SERVERS limits `start` to some servers ("redis etcd pg"; default all of
# "redis cluster etcd pg mysql"), for suites that run a private set of their own.
#
# Only `export NAME=value` lines go to stdout; progress and errors go to stderr. `start` is
# idempotent and safe to call from several shells at once (a lock serialises callers); servers
# that already answer are left alone. Ports chosen at the first start (defaults below, overridable
# through the DRIVER_TEST_ENV_* variables) and the generated passwords are kept in the folder.
# Port overrides: DRIVER_TEST_ENV_REDIS_PORT, DRIVER_TEST_ENV_CLUSTER_PORTS ("P1 P2 P3"; each node
# also binds its cluster bus on port+10000), DRIVER_TEST_ENV_ETCD_PORT, DRIVER_TEST_ENV_ETCD_PEER_PORT,
# DRIVER_TEST_ENV_PG_PORT, DRIVER_TEST_ENV_MYSQL_PORT.
set -euo pipefail

DIR="${DRIVER_TEST_ENV_DIR:-/tmp/driver-test-env}"
DIR="${DIR%/}"
STATE="$DIR/env"
LOCK="$DIR.lock"
WAIT="${DRIVER_TEST_ENV_WAIT:-30}" # seconds each server gets to answer
HOST=127.0.0.1
PG_BIN="${DRIVER_TEST_ENV_PG_BIN:-/usr/lib/postgresql/15/bin}"
IS_ROOT=0
[ "$(id -u)" -eq 0 ] && IS_ROOT=1

log() { echo "test-env: $*" >&2; }
die() {
  log "ERROR: $*"
  exit 1
}

# --- state ------------------------------------------------------------------------------------

# Writes the folder's settings once: ports (from the environment or the defaults) and passwords.
init_state() {
  [ -f "$STATE" ] && return 0
  mkdir -p "$DIR"
  chmod 755 "$DIR"
  local pg_pw my_pw
  pg_pw="$(openssl rand -hex 16)"
  my_pw="$(openssl rand -hex 16)"
  umask 077
  cat >"$STATE.tmp" <<EOF
REDIS_PORT=${DRIVER_TEST_ENV_REDIS_PORT:-16379}
CLUSTER_PORTS="${DRIVER_TEST_ENV_CLUSTER_PORTS:-17001 17002 17003}"
ETCD_PORT=${DRIVER_TEST_ENV_ETCD_PORT:-12379}
ETCD_PEER_PORT=${DRIVER_TEST_ENV_ETCD_PEER_PORT:-12380}
PG_PORT=${DRIVER_TEST_ENV_PG_PORT:-15432}
PG_USER=driver
PG_PASSWORD=$pg_pw
MYSQL_PORT=${DRIVER_TEST_ENV_MYSQL_PORT:-13306}
MYSQL_USER=driver
MYSQL_PASSWORD=$my_pw
EOF
  umask 022
  mv "$STATE.tmp" "$STATE"
}

load_state() {
  # shellcheck disable=SC1090
  . "$STATE"
  read -r -a CLUSTER_PORT_LIST <<<"$CLUSTER_PORTS"
  [ "${#CLUSTER_PORT_LIST[@]}" -eq 3 ] || die "DRIVER_TEST_ENV_CLUSTER_PORTS needs three ports"
}

print_env() {
  local addrs="" p
  for p in "${CLUSTER_PORT_LIST[@]}"; do addrs="${addrs:+$addrs,}$HOST:$p"; done
  local -a lines=(
    "DRIVER_TEST_ENV_DIR=$DIR"
    "DRIVER_TEST_REDIS_ADDR=$HOST:$REDIS_PORT"
    "DRIVER_TEST_REDIS_CLUSTER_ADDRS=$addrs"
    "DRIVER_TEST_ETCD_ENDPOINT=$HOST:$ETCD_PORT"
    "DRIVER_TEST_PG_HOST=$HOST"
    "DRIVER_TEST_PG_PORT=$PG_PORT"
    "DRIVER_TEST_PG_USER=$PG_USER"
    "DRIVER_TEST_PG_PASSWORD=$PG_PASSWORD"
    "DRIVER_TEST_MYSQL_HOST=$HOST"
    "DRIVER_TEST_MYSQL_PORT=$MYSQL_PORT"
    "DRIVER_TEST_MYSQL_USER=$MYSQL_USER"
    "DRIVER_TEST_MYSQL_PASSWORD=$MYSQL_PASSWORD"
  )
  local l v
  for l in "${lines[@]}"; do
    v="${l#*=}"
    # Plain values stay readable; anything else is quoted for the shell.
    [[ "$v" =~ ^[A-Za-z0-9_.,:/@+-]*$ ]] || v="$(printf '%q' "$v")"
    printf 'export %s=%s\n' "${l%%=*}" "$v"
  done
}

# --- helpers ----------------------------------------------------------------------------------

# True when the pid in file $1 is a live process (a zombie left by a stopped server is not).
pid_alive() {
  local pid state
  [ -f "$1" ] || return 1
  pid="$(head -n1 "$1" 2>/dev/null | tr -dc 0-9)"
  [ -n "$pid" ] || return 1
  state="$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null)" || return 1
  [ -n "$state" ] && [ "$state" != Z ] && [ "$state" != X ]
}

# Polls command "$@" until it succeeds or $WAIT seconds pass.
wait_for() {
  local deadline=$((SECONDS + WAIT))
  until "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.2
  done
}

# Runs a command as the postgres user when we are root (PostgreSQL refuses to run as root).
as_pg() {
  if [ "$IS_ROOT" -eq 1 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

# Sends SIGTERM to the pid in file $1 and waits (bounded) until it is gone or a zombie.
stop_pid() {
  local file="$1" pid i
  pid_alive "$file" || return 0
  pid="$(head -n1 "$file" | tr -dc 0-9)"
  kill -TERM "$pid" 2>/dev/null || true
  for i in $(seq 1 100); do
    pid_alive "$file" || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
}

# --- Redis ------------------------------------------------------------------------------------

# True when a Redis of this folder answers on port $1 (its working dir is $2).
redis_ok() {
  [ "$(redis-cli -h "$HOST" -p "$1" PING 2>/dev/null)" = PONG ] || return 1
  [ "$(redis-cli -h "$HOST" -p "$1" CONFIG GET dir 2>/dev/null | sed -n 2p)" = "$2" ]
}

redis_start() { # port dir [extra args...]
  local port="$1" dir="$2"
  shift 2
  mkdir -p "$dir"
  redis-server --port "$port" --bind "$HOST" --daemonize yes --dir "$dir" --save "" \
    --appendonly no --pidfile "$dir/redis.pid" --logfile "$dir/redis.log" "$@" </dev/null >&2 9>&- ||
    die "redis on port $port did not start; see $dir/redis.log"
}

ensure_redis() {
  local dir="$DIR/redis"
  if redis_ok "$REDIS_PORT" "$dir"; then return 0; fi
  log "starting redis on $HOST:$REDIS_PORT"
  redis_start "$REDIS_PORT" "$dir"
  wait_for redis_ok "$REDIS_PORT" "$dir" ||
    die "redis on $HOST:$REDIS_PORT does not answer PING; see $dir/redis.log"
}

cluster_state_ok() { # every node reports cluster_state:ok and knows all three nodes
  local p info
  for p in "${CLUSTER_PORT_LIST[@]}"; do
    info="$(redis-cli -h "$HOST" -p "$p" CLUSTER INFO 2>/dev/null | tr -d '\r')" || return 1
    grep -qx 'cluster_state:ok' <<<"$info" || return 1
    grep -qx 'cluster_known_nodes:3' <<<"$info" || return 1
  done
}

cluster_slots_assigned() { # how many slots node $1 sees assigned
  redis-cli -h "$HOST" -p "$1" CLUSTER INFO 2>/dev/null | tr -d '\r' |
    sed -n 's/^cluster_slots_assigned://p'
}

ensure_cluster() {
  local p dir logs="" fresh=1
  for p in "${CLUSTER_PORT_LIST[@]}"; do
    dir="$DIR/cluster-$p"
    logs="$logs $dir/redis.log"
    if ! redis_ok "$p" "$dir"; then
      log "starting redis cluster node on $HOST:$p"
      redis_start "$p" "$dir" --cluster-enabled yes --cluster-config-file nodes.conf \
        --cluster-node-timeout 5000
    fi
  done
  for p in "${CLUSTER_PORT_LIST[@]}"; do
    wait_for redis_ok "$p" "$DIR/cluster-$p" ||
      die "redis cluster node $HOST:$p does not answer PING; see $DIR/cluster-$p/redis.log"
  done
  if cluster_state_ok; then return 0; fi
  for p in "${CLUSTER_PORT_LIST[@]}"; do
    [ "$(cluster_slots_assigned "$p")" = 0 ] || fresh=0
  done
  if [ "$fresh" -eq 1 ]; then
    log "creating the redis cluster"
    local -a seeds=()
    for p in "${CLUSTER_PORT_LIST[@]}"; do seeds+=("$HOST:$p"); done
    redis-cli --cluster create "${seeds[@]}" --cluster-replicas 0 --cluster-yes >"$DIR/cluster-create.log" 2>&1 ||
      die "redis cluster create failed; see $DIR/cluster-create.log and$logs"
  fi
  local saved="$WAIT"
  WAIT=$((WAIT * 2))
  wait_for cluster_state_ok ||
    die "redis cluster does not reach cluster_state:ok; see$logs (run 'stop' then 'start' to rebuild)"
  WAIT="$saved"
}

# --- etcd -------------------------------------------------------------------------------------

etcd_ok() {
  pid_alive "$DIR/etcd/etcd.pid" &&
    ETCDCTL_API=3 etcdctl --endpoints="$HOST:$ETCD_PORT" --dial-timeout=2s \
      --command-timeout=2s endpoint health
}

ensure_etcd() {
  local dir="$DIR/etcd"
  if etcd_ok >/dev/null 2>&1; then return 0; fi
  log "starting etcd on $HOST:$ETCD_PORT"
  mkdir -p "$dir"
  setsid nohup etcd --name driver-test --data-dir "$dir/data" \
    --listen-client-urls "http://$HOST:$ETCD_PORT" --advertise-client-urls "http://$HOST:$ETCD_PORT" \
    --listen-peer-urls "http://$HOST:$ETCD_PEER_PORT" \
    --initial-advertise-peer-urls "http://$HOST:$ETCD_PEER_PORT" \
    --initial-cluster "driver-test=http://$HOST:$ETCD_PEER_PORT" --initial-cluster-state new \
    </dev/null >"$dir/etcd.log" 2>&1 9>&- &
  echo $! >"$dir/etcd.pid"
  wait_for etcd_ok || die "etcd on $HOST:$ETCD_PORT is not healthy; see $dir/etcd.log"
}

# --- PostgreSQL -------------------------------------------------------------------------------

pg_ok() {
  "$PG_BIN/pg_isready" -q -h "$HOST" -p "$PG_PORT" -t 2 &&
    PGPASSWORD="$PG_PASSWORD" PGCONNECT_TIMEOUT=2 "$PG_BIN/psql" -X -q -h "$HOST" -p "$PG_PORT" \
      -U "$PG_USER" -d postgres -tAc 'select 1' | grep -qx 1
}

ensure_pg() {
  local dir="$DIR/pg" data="$DIR/pg/data" logf="$DIR/pg/postgres.log"
  if pg_ok >/dev/null 2>&1; then return 0; fi
  mkdir -p "$dir"
  [ "$IS_ROOT" -eq 1 ] && chown postgres:postgres "$dir"
  if [ ! -f "$data/PG_VERSION" ]; then
    log "initialising postgresql in $data"
    as_pg "$PG_BIN/initdb" -D "$data" -U postgres --auth-local=trust --auth-host=scram-sha-256 \
      -E UTF8 --locale=C.UTF-8 --no-sync >"$dir/initdb.log" 2>&1 ||
      die "postgresql initdb failed; see $dir/initdb.log"
  fi
  if ! "$PG_BIN/pg_isready" -q -h "$HOST" -p "$PG_PORT" -t 1; then
    log "starting postgresql on $HOST:$PG_PORT"
    as_pg setsid -w "$PG_BIN/pg_ctl" -D "$data" -l "$logf" -w -t "$WAIT" \
      -o "-p $PG_PORT -c listen_addresses=$HOST -k $dir -c fsync=off -c max_connections=300" \
      start </dev/null >&2 9>&- || die "postgresql on $HOST:$PG_PORT did not start; see $logf"
  fi
  # The test user logs in over TCP with a password (scram); local socket access stays trust.
  "$PG_BIN/psql" -X -q -h "$dir" -p "$PG_PORT" -U postgres -d postgres -v ON_ERROR_STOP=1 \
    >"$dir/setup.log" 2>&1 <<EOF || die "postgresql user setup failed; see $dir/setup.log"
DO \$\$ BEGIN
  IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = '$PG_USER') THEN
    CREATE ROLE $PG_USER LOGIN CREATEDB PASSWORD '$PG_PASSWORD';
  END IF;
END \$\$;
GRANT ALL ON DATABASE postgres TO $PG_USER;
GRANT ALL ON SCHEMA public TO $PG_USER;
EOF
  wait_for pg_ok || die "postgresql on $HOST:$PG_PORT does not answer 'select 1'; see $logf"
}

# --- MariaDB ----------------------------------------------------------------------------------

mysql_ok() {
  pid_alive "$DIR/mysql/mariadb.pid" &&
    MYSQL_PWD="$MYSQL_PASSWORD" mariadb --no-defaults --connect-timeout=2 -h "$HOST" \
      -P "$MYSQL_PORT" -u "$MYSQL_USER" -N -e 'select 1' | grep -qx 1
}

ensure_mysql() {
  local dir="$DIR/mysql" data="$DIR/mysql/data" sock="$DIR/mysql/mysql.sock"
  local logf="$DIR/mysql/mariadb.log" admin
  admin="$(id -un)"
  if mysql_ok >/dev/null 2>&1; then return 0; fi
  mkdir -p "$dir"
  if [ ! -d "$data/mysql" ]; then
    log "initialising mariadb in $data"
    mariadb-install-db --no-defaults --user="$admin" --datadir="$data" --skip-test-db \
      >"$dir/install.log" 2>&1 || die "mariadb-install-db failed; see $dir/install.log"
  fi
  if ! pid_alive "$dir/mariadb.pid"; then
    log "starting mariadb on $HOST:$MYSQL_PORT"
    # Commits reach the OS at once (flushed to disk once a second): a killed server (the fault
    # suites kill it) keeps every commit it confirmed, as PostgreSQL does with fsync off.
    setsid nohup mariadbd --no-defaults --user="$admin" --datadir="$data" --socket="$sock" \
      --port="$MYSQL_PORT" --bind-address="$HOST" --skip-log-bin --skip-name-resolve \
      --pid-file="$dir/mariadb.pid" --log-error="$logf" --max-connections=300 \
      --innodb-flush-log-at-trx-commit=2 </dev/null >/dev/null 2>&1 9>&- &
    wait_for mariadb --no-defaults -S "$sock" -u "$admin" -e 'select 1' ||
      die "mariadb on $HOST:$MYSQL_PORT does not answer on its socket; see $logf"
  fi
  # The administrator logs in only over the socket; tests use a TCP user with a password.
  mariadb --no-defaults -S "$sock" -u "$admin" >"$dir/setup.log" 2>&1 <<EOF ||
CREATE USER IF NOT EXISTS '$MYSQL_USER'@'%' IDENTIFIED BY '$MYSQL_PASSWORD';
GRANT ALL PRIVILEGES ON *.* TO '$MYSQL_USER'@'%' WITH GRANT OPTION;
FLUSH PRIVILEGES;
EOF
    die "mariadb user setup failed; see $dir/setup.log"
  wait_for mysql_ok || die "mariadb on $HOST:$MYSQL_PORT does not answer 'select 1'; see $logf"
}

# --- commands ---------------------------------------------------------------------------------

cmd_start() {
  init_state
  load_state
  local servers="${DRIVER_TEST_ENV_SERVERS:-redis cluster etcd pg mysql}" s
  for s in $servers; do
    case "$s" in
      redis) ensure_redis ;;
      cluster) ensure_cluster ;;
      etcd) ensure_etcd ;;
      pg) ensure_pg ;;
      mysql) ensure_mysql ;;
      *) die "unknown server '$s' in DRIVER_TEST_ENV_SERVERS" ;;
    esac
  done
  log "all servers answer ($DIR)"
  print_env
}

# Stops one server the hard way, keeping its data folder: SIGKILL, or for PostgreSQL its own
# immediate stop (every process at once, crash recovery at the next start).
cmd_halt() {
  [ -f "$STATE" ] || die "nothing started in $DIR"
  load_state
  local f
  case "${1:-}" in
    redis) f="$DIR/redis/redis.pid" ;;
    etcd) f="$DIR/etcd/etcd.pid" ;;
    pg) f="$DIR/pg/data/postmaster.pid" ;;
    mysql) f="$DIR/mysql/mariadb.pid" ;;
    cluster:[0-9]*) f="$DIR/cluster-${1#cluster:}/redis.pid" ;;
    *) die "usage: $0 halt redis|etcd|pg|mysql|cluster:PORT" ;;
  esac
  pid_alive "$f" || die "${1} is not running"
  if [ "$1" = pg ]; then
    as_pg "$PG_BIN/pg_ctl" -D "$DIR/pg/data" -m immediate -w -t 20 stop >/dev/null 2>&1 ||
      die "postgresql did not stop"
  else
    local pid i
    pid="$(head -n1 "$f" | tr -dc 0-9)"
    kill -KILL "$pid"
    for i in $(seq 1 100); do
      pid_alive "$f" || break
      sleep 0.1
    done
  fi
  log "halted ${1}"
}

cmd_stop() {
  [ -d "$DIR" ] || return 0
  local f
  if [ -f "$DIR/pg/data/postmaster.pid" ] && pid_alive "$DIR/pg/data/postmaster.pid"; then
    as_pg "$PG_BIN/pg_ctl" -D "$DIR/pg/data" -m fast -w -t 20 stop >/dev/null 2>&1 || true
  fi
  for f in "$DIR"/redis/redis.pid "$DIR"/cluster-*/redis.pid "$DIR/etcd/etcd.pid" \
    "$DIR/mysql/mariadb.pid" "$DIR/pg/data/postmaster.pid"; do
    [ -f "$f" ] && stop_pid "$f"
  done
  rm -rf "$DIR"
  log "stopped and removed $DIR"
}

main() {
  local cmd="${1:-}"
  case "$cmd" in
    start | stop) ;;
    halt)
      shift
      exec 9>"$LOCK"
      flock -w 300 9 || die "another start/stop holds $LOCK for more than 300 s"
      cmd_halt "$@"
      return 0
      ;;
    env)
      [ -f "$STATE" ] || die "nothing started in $DIR; run '$0 start'"
      load_state
      print_env
      return 0
      ;;
    *)
      echo "usage: $0 start|stop|env|halt SERVER" >&2
      exit 2
      ;;
  esac
  mkdir -p "$(dirname "$DIR")"
  # Servers started below close fd 9 (9>&-) so that they never keep the lock after we exit.
  exec 9>"$LOCK"
  flock -w 300 9 || die "another start/stop holds $LOCK for more than 300 s"
  "cmd_$cmd"
}

main "$@"
