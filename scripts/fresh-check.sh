#!/usr/bin/env bash
# `make fresh-check`: the README's commands and both packages on a fresh
# Debian 12, as a new user's and an operator's machines have it. Makes two
# Debian 12 roots with mmdebstrap (the minimal base with git, make and
# ca-certificates), each with a clean clone of the committed HEAD of this
# checkout, and runs scripts/fresh-steps.sh in them: in the first, `make
# serve` with the README's walk-through, `make package`, `make
# package-photos` and `make test`; in the second, nothing but the two .debs
# installed with apt, their units' services started and used.
#
# Of this machine the roots get only its apt sources and its extra CA
# certificates (a network that inspects TLS signs with one), and its resolver.
# Their /etc/hosts is the one Debian's installer writes (localhost is ::1 as
# well as 127.0.0.1). Each runs in namespaces of its own: processes (all
# ended with it), mounts, host name, IPC, and a network whose loopback is its
# own (so its ports are free whatever this machine serves) with a user-mode
# route out (slirp4netns) for apt and npm.
#
# Runs as root (mmdebstrap's root mode, the network namespace). JOBS and
# TEST_JOBS, when set, are handed to the root's make. FRESH_DIR: where the
# roots are made (default a new directory under /var/tmp, removed at the end
# unless FRESH_KEEP=1).
set -euo pipefail

checkout=$(cd "$(dirname "$0")/.." && pwd)
suite=bookworm
if [ "$(id -u)" -ne 0 ]; then
  echo "fresh-check: run as root (the roots are made with mmdebstrap --mode=root, in a network namespace of their own)" >&2
  exit 2
fi
bash "$checkout/scripts/install-deps.sh" fresh

head=$(git -C "$checkout" rev-parse HEAD)
if [ -n "$(git -C "$checkout" status --porcelain --untracked-files=no)" ]; then
  echo "fresh-check: checking the committed HEAD $head; uncommitted changes are not in it" >&2
fi

work=${FRESH_DIR:-$(mktemp -d /var/tmp/vistrel-fresh.XXXXXX)}
mkdir -p "$work"
netns=vistrel-fresh-$$
slirp_pid=""
cleanup() {
  if [ -n "$slirp_pid" ]; then
    kill "$slirp_pid" 2>/dev/null || true
    wait "$slirp_pid" 2>/dev/null || true
  fi
  ip netns del "$netns" 2>/dev/null || true
  if [ "${FRESH_KEEP:-0}" = 1 ]; then
    echo "fresh-check: the roots are kept in $work"
  else
    rm -rf --one-file-system "$work"
  fi
}
trap cleanup EXIT

sources=()
for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [ -s "$file" ] && sources+=("$file")
done

# Where a root holds its clone of the checkout: where Debian keeps source.
clone_in_root=usr/src/vistrel

# A Debian 12 root in $1 (minimal, with git, make and ca-certificates), with a
# clean clone of HEAD in /$clone_in_root.
make_root() {
  local root=$1
  mmdebstrap --mode=root --variant=minbase --include=git,make,ca-certificates --quiet \
    "$suite" "$root" "${sources[@]}"
  # As Debian's installer writes them: localhost is ::1 as well.
  cat > "$root/etc/hosts" <<'HOSTS'
127.0.0.1	localhost
127.0.1.1	vistrel-fresh

# The following lines are desirable for IPv6 capable hosts
::1     localhost ip6-localhost ip6-loopback
ff02::1 ip6-allnodes
ff02::2 ip6-allrouters
HOSTS
  echo vistrel-fresh > "$root/etc/hostname"
  if compgen -G '/usr/local/share/ca-certificates/*.crt' >/dev/null; then
    cp /usr/local/share/ca-certificates/*.crt "$root/usr/local/share/ca-certificates/"
    chroot "$root" update-ca-certificates >/dev/null 2>&1
  fi
  # mmdebstrap lends the root this machine's resolver for its own apt run;
  # the root's apt and npm need one after it too.
  [ -s "$root/etc/resolv.conf" ] || cp /etc/resolv.conf "$root/etc/resolv.conf"
  git clone --quiet --no-hardlinks "$checkout" "$root/$clone_in_root"
  git -C "$root/$clone_in_root" checkout --quiet --detach "$head"
}

# Runs scripts/fresh-steps.sh of root $1's clone with the arguments after it,
# in the root's namespaces. Private mounts: the root on itself (its / is a
# mount point, as on a machine, so that its own tools can unshare mounts),
# /proc of the root's own processes, this machine's devices and /sys, a new
# /dev/shm, /run and /tmp. --kill-child: every process of the root ends with it.
run_in_root() {
  ip netns exec "$netns" unshare --mount --propagation private --pid --uts --ipc --fork --kill-child \
    bash -c '
      set -e
      root=$1; clone=$2; shift 2
      hostname vistrel-fresh
      mount --bind "$root" "$root"
      mount -t proc -o nosuid,nodev,noexec proc "$root/proc"
      mount --rbind /dev "$root/dev"
      mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$root/dev/shm"
      mount --rbind /sys "$root/sys"
      mount -t tmpfs -o mode=755,nosuid,nodev tmpfs "$root/run"
      mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$root/tmp"
      exec chroot "$root" /usr/bin/env -i HOME=/root TERM="${TERM:-dumb}" \
        PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        /bin/bash "/$clone/scripts/fresh-steps.sh" "$@"' fresh-check "$1" "$clone_in_root" "${@:2}"
}

# The roots' network: a loopback of their own, and a user-mode route out.
ip netns add "$netns"
ip -n "$netns" link set lo up
slirp4netns --configure --mtu=65520 --disable-host-loopback --netns-type=path "/run/netns/$netns" tap0 \
  >"$work/slirp4netns.log" 2>&1 &
slirp_pid=$!
for _ in $(seq 100); do
  ip -n "$netns" route show default | grep -q . && break
  sleep 0.1
done
if ! ip -n "$netns" route show default | grep -q .; then
  echo "fresh-check: slirp4netns gave the roots no route out:" >&2
  cat "$work/slirp4netns.log" >&2
  exit 1
fi

make_args=()
[ -n "${JOBS:-}" ] && make_args+=("JOBS=$JOBS")
[ -n "${TEST_JOBS:-}" ] && make_args+=("TEST_JOBS=$TEST_JOBS")
started=$SECONDS
summary=()
timed() {
  local name=$1 began=$SECONDS
  shift
  "$@"
  summary+=("$(printf '%-52s %5d s' "$name" $((SECONDS - began)))")
}

# A developer's machine: the README's commands and both packages built.
build_root=$work/build-root
echo "fresh-check: a Debian 12 root for the README's commands, in $build_root"
timed "making the first root" make_root "$build_root"
timed "the README's commands and both packages built" run_in_root "$build_root" build "${make_args[@]}"

# An operator's machine: nothing but the two packages, installed with apt.
package_root=$work/package-root
echo "fresh-check: a second Debian 12 root for both packages alone, in $package_root"
timed "making the second root" make_root "$package_root"
cp "$build_root/$clone_in_root"/build/vistrel_*.deb "$build_root/$clone_in_root"/build/vistrel-photos_*.deb \
  "$package_root/root/"
# A photo where the photos unit's user may read it.
install -m 644 "$build_root/usr/share/doc/libdlib19.1/examples/faces/Tom_Cruise_avp_2014_4.jpg" \
  "$package_root/srv/"
timed "both packages installed and used" run_in_root "$package_root" packages

printf '%s\n' "fresh-check: every step passed, $((SECONDS - started)) s in all:" "${summary[@]}"
