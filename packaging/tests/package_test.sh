#!/usr/bin/env bash
# Builds the Debian packages from the build, installs them with apt into a clean Debian 12 root (debootstrap,
# minbase) so that apt resolves their dependencies, and runs the programs there. Needs root and the network;
# without either it is skipped (exit 77). The Debian root and every package fetched are kept in
# ${XDG_CACHE_HOME:-~/.cache}/murmelo, so that later runs download little.
#   package_test.sh BUILD_DIR
set -euo pipefail

build=$1
mirror=${MURMELO_DEBIAN_MIRROR:-http://deb.debian.org/debian}

skip() {
    echo "SKIPPED: $*"
    exit 77
}
[ "$(id -u)" -eq 0 ] || skip "needs root to build a Debian root and chroot into it"
for tool in debootstrap chroot unshare dpkg-deb cpack curl; do
    command -v "$tool" >/dev/null || skip "needs $tool (scripts/setup installs it)"
done
curl -sfI --max-time 15 "$mirror/dists/bookworm/InRelease" >/dev/null ||
    skip "no network: $mirror cannot be reached"

arch=$(dpkg --print-architecture)
cache=${XDG_CACHE_HOME:-$HOME/.cache}/murmelo
base=$cache/debian-bookworm-minbase-$arch.tar.gz
archives=$cache/debs-bookworm-$arch
mkdir -p "$cache" "$archives/partial"

work=$(mktemp -d)
root=$work/root
mounted=()
cleanup() {
    local status=$?
    # Whatever happened, nothing of the host stays mounted in the root, and a receiver started there is stopped.
    if [ -n "${receiver:-}" ]; then
        kill -KILL "$receiver" 2>/dev/null || true
    fi
    for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
        umount "${mounted[i]}" 2>/dev/null || umount -l "${mounted[i]}" || true
    done
    if ! grep -qF " $work/" /proc/self/mounts; then
        rm -rf "$work"
    else
        echo "left $work in place: something is still mounted there" >&2
    fi
    exit "$status"
}
trap cleanup EXIT
mount_in_root() {
    mount "$@"
    mounted+=("${*: -1}")
}

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# The packages first: a build that cannot be packed needs no Debian root to say so.
if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/packages" >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log" >&2
    exit 1
fi
mapfile -t debs < <(find "$work/packages" -maxdepth 1 -name '*.deb' | sort)
names=()
for deb in "${debs[@]}"; do
    names+=("$(dpkg-deb -f "$deb" Package)")
done
mapfile -t names < <(printf '%s\n' "${names[@]}" | LC_ALL=C sort)
echo "packages: ${names[*]}"
[ "${names[*]}" = "libmurmelo-dev libmurmelo0 murmelo murmelo-relay" ] ||
    fail "expected the packages libmurmelo-dev libmurmelo0 murmelo murmelo-relay, made: ${names[*]}"

# A clean Debian 12, made once a week at most.
if [ ! -s "$base" ] || [ -n "$(find "$base" -mtime +7)" ]; then
    echo "making a Debian 12 root with debootstrap (kept in $base)"
    if ! debootstrap --variant=minbase --arch="$arch" bookworm "$work/base" "$mirror" >"$work/debootstrap.log" 2>&1; then
        tail -n 30 "$work/debootstrap.log" >&2
        exit 1
    fi
    tar -C "$work/base" -czf "$base.part" .
    mv "$base.part" "$base"
    rm -rf "$work/base"
fi
mkdir "$root"
tar -C "$root" -xzf "$base"

cp /etc/resolv.conf "$root/etc/resolv.conf"
# No service of a package starts inside the root.
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod 755 "$root/usr/sbin/policy-rc.d"
mount_in_root -t proc proc "$root/proc"
if [ ! -c "$root/dev/null" ]; then
    mount_in_root --bind /dev "$root/dev"
fi
# Fetched packages are kept for the next run.
mount_in_root --bind "$archives" "$root/var/cache/apt/archives"

in_root() {
    chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive \
        "$@"
}

mkdir "$root/tmp/murmelo-debs"
cp "${debs[@]}" "$root/tmp/murmelo-debs/"
in_root_debs=()
for deb in "${debs[@]}"; do
    in_root_debs+=("/tmp/murmelo-debs/$(basename "$deb")")
done
# A root that is thrown away needs no fsync after every file dpkg writes.
apt_options=(-q -y -o APT::Sandbox::User=root -o APT::Keep-Downloaded-Packages=true
    -o Dpkg::Options::=--force-unsafe-io)
if ! in_root apt-get "${apt_options[@]}" update >"$work/apt.log" 2>&1; then
    tail -n 30 "$work/apt.log" >&2
    exit 1
fi
# Recommends left out: what Depends names must be enough to run.
if ! in_root apt-get "${apt_options[@]}" install --no-install-recommends "${in_root_debs[@]}" >>"$work/apt.log" 2>&1; then
    tail -n 40 "$work/apt.log" >&2
    fail "apt cannot install the packages into a clean Debian 12"
    exit 1
fi
echo "installed into a clean Debian 12 root: ${names[*]}"

# Every program runs from /usr, with nothing of the host's.
expect_help() {
    local program=$1 pattern=$2 out
    if ! out=$(in_root "$program" --help 2>&1); then
        fail "$program --help failed in the Debian root: $(echo "$out" | head -n 5)"
    elif ! grep -q -- "$pattern" <<<"$out"; then
        fail "$program --help in the Debian root printed no \"$pattern\": $(echo "$out" | head -n 5)"
    fi
}
expect_help /usr/bin/murmelo "murmelo \[--headless\]"
expect_help /usr/bin/murmelo-relay "--listen ADDR:PORT"
expect_help /usr/bin/murmelo-send "--pairing FILE"
expect_help /usr/bin/harbor-tool "harbor-tool seal"
for program in murmelo murmelo-relay murmelo-send harbor-tool; do
    if in_root ldd "/usr/bin/$program" | grep -q "not found"; then
        fail "$program lacks libraries in the Debian root: $(in_root ldd "/usr/bin/$program" | grep "not found")"
    fi
done

# The libraries do their work there: a dictation sealed and opened again.
head -c 32 /dev/urandom | base64 >"$root/tmp/key"
dictation='{"id":"1b4e28ba-2fa1-4d2e-9c3b-000000000002","text":"hello","createdAt":1700000000000}'
echo "$dictation" >"$root/tmp/dictation.json"
opened=$(in_root sh -c 'harbor-tool seal --key-file /tmp/key </tmp/dictation.json |
    harbor-tool open --key-file /tmp/key --type dictation' 2>&1) || true
[ "$opened" = "$dictation" ] || fail "harbor-tool seal | open in the Debian root gave: $opened"

# The administrator's files are conffiles, kept over upgrades.
# shellcheck disable=SC2016 # dpkg-query's own fields
conffiles=$(in_root dpkg-query -W -f='${Conffiles}\n' murmelo murmelo-relay)
for file in /etc/default/murmelo-relay /etc/xdg/autostart/murmelo.desktop; do
    grep -qF " $file " <<<"$conffiles" || fail "$file is not a conffile: $conffiles"
done
version=$(dpkg-deb -f "$work/packages/"murmelo_*.deb Version)
# shellcheck disable=SC2016
depends=$(in_root dpkg-query -W -f='${Depends}' murmelo)
grep -qF "libmurmelo0 (= $version)" <<<"$depends" ||
    fail "murmelo does not depend on libmurmelo0 in its own version: $depends"

# The receiver starts without a display (on Qt's offscreen platform), listens, and stops cleanly on SIGTERM. In a
# network namespace of its own, so that its fixed port cannot meet another test's.
mkdir -p "$root/tmp/runtime" && chmod 700 "$root/tmp/runtime"
unshare --net chroot "$root" env -i PATH=/usr/bin:/bin HOME=/root LANG=C.UTF-8 XDG_RUNTIME_DIR=/tmp/runtime \
    /usr/bin/murmelo --headless >"$work/headless.log" 2>&1 &
receiver=$!
listening=$'\tListening on local Wi\xe2\x80\x91Fi\t'
for _ in $(seq 1 600); do
    grep -qF "$listening" "$work/headless.log" && break
    kill -0 "$receiver" 2>/dev/null || break
    sleep 0.1
done
if ! grep -qF "$listening" "$work/headless.log"; then
    fail "murmelo --headless did not start listening in the Debian root: $(head -n 20 "$work/headless.log")"
fi
kill -TERM "$receiver" 2>/dev/null || true
status=0
wait "$receiver" || status=$?
receiver=
if [ "$status" -ne 0 ] || ! grep -q "^murmelo: stopped$" "$work/headless.log"; then
    fail "murmelo --headless did not stop cleanly (exit $status): $(tail -n 5 "$work/headless.log")"
fi

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "package test: all checks passed"
