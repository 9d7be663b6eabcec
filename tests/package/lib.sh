# shellcheck shell=bash
# Helpers of the package tests (sourced).

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

step() { echo "--- $*"; }

# expect_eq ACTUAL EXPECTED WHAT
expect_eq() {
  [ "$1" = "$2" ] || fail "$3: got [$1], want [$2]"
}

# The value of the last `KEY=` line of a unit file.
unit_value() { sed -n "s/^$2=//p" "$1" | tail -1; }

# A TCP port of 127.0.0.1 that nothing listens on.
free_port() {
  local port
  while :; do
    port=$((20000 + RANDOM % 20000))
    ss -Htln "sport = :$port" | grep -q . || break
  done
  echo "$port"
}

# release_root DIR ROOT: unmounts ROOT/proc and removes DIR (which holds ROOT), never crossing
# into another file system; leaves DIR in place when the mount cannot be undone.
release_root() {
  if mountpoint -q "$2/proc"; then umount "$2/proc" || umount -l "$2/proc" || true; fi
  if mountpoint -q "$2/proc"; then
    echo "left $1 in place: $2/proc is still mounted" >&2
  else
    rm -rf --one-file-system "$1"
  fi
}

# Every path of a root's own file system, sorted (/proc and other mounts left out).
snapshot() { (cd "$1" && find . -xdev | LC_ALL=C sort); }

# base_root CACHE SUITE MIRROR DEPENDS: prints the path of a tar file of a minimal Debian SUITE
# root with the packages DEPENDS (a Depends field) installed, making it when missing. Kept in
# CACHE: the plain root (from debootstrap) and the root for the latest DEPENDS; one maker at a time.
base_root() {
  local cache=$1 suite=$2 mirror=$3 depends=$4 key
  key=$(printf '%s\n%s\n' "$suite" "$depends" | sha256sum | cut -c1-16)
  mkdir -p "$cache"
  (
    flock 9
    if [ ! -s "$cache/$suite-$key.tar" ]; then
      make_base_root "$cache" "$suite" "$mirror" "$depends" "$cache/$suite-$key.tar" >&2
    fi
  ) 9>"$cache/.lock"
  echo "$cache/$suite-$key.tar"
}

make_base_root() {
  local cache=$1 suite=$2 mirror=$3 depends=$4 out=$5 dir
  dir=$(mktemp -d "$cache/make.XXXXXX")
  chmod 0755 "$dir" # mktemp's 0700 would become the mode of the root folder inside the root
  # shellcheck disable=SC2064 # the folder is known now
  trap "release_root '$dir' '$dir'" EXIT # runs in base_root's subshell
  if [ ! -s "$cache/$suite-minbase.tar" ]; then
    echo "debootstrap $suite from $mirror (once)"
    debootstrap --variant=minbase "$suite" "$dir" "$mirror" >"$cache/debootstrap.log" 2>&1 ||
      { tail -20 "$cache/debootstrap.log"; fail "debootstrap"; }
    tar -C "$dir" -cf "$cache/$suite-minbase.tar.new" .
    mv "$cache/$suite-minbase.tar.new" "$cache/$suite-minbase.tar"
  else
    tar -C "$dir" -xf "$cache/$suite-minbase.tar"
  fi
  echo "installing the package's dependencies into the root"
  cp /etc/resolv.conf "$dir/etc/resolv.conf"
  mount -t proc proc "$dir/proc"
  # shellcheck disable=SC2016 # $1 is expanded by the shell inside the root
  chroot "$dir" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive \
    sh -c 'apt-get update -q && apt-get satisfy -y -q --no-install-recommends "$1" && apt-get clean' \
    sh "$depends" >"$cache/satisfy.log" 2>&1 || { tail -20 "$cache/satisfy.log"; fail "apt-get satisfy"; }
  umount "$dir/proc"
  find "$cache" -maxdepth 1 -name "$suite-*.tar" ! -name "$suite-minbase.tar" -delete
  tar -C "$dir" -cf "$out.new" . && mv "$out.new" "$out"
}
