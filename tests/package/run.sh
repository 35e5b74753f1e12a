#!/usr/bin/env bash
# run.sh: the Debian package on a throwaway Debian root (make package-test).
#
#   tests/package/run.sh <builddir>
#
# Builds the package (scripts/build-deb.sh), runs lintian over it (no error,
# no warning without its override), makes a Debian root from Debian's
# packages with mmdebstrap (the package's dependencies, Apache, lighttpd and
# curl; the root's tarball is kept in <builddir>/package-test-cache/, named
# by what it holds, so that later runs start from it), lays the demo gateway
# out in it (scripts/demo.sh --prepare-only with <builddir>), and runs
# tests/package/inside.sh there, chrooted, in a network namespace of its own
# that has only the loopback interface: install, Apache and lighttpd with
# login and the main flows, upgrade, remove, purge. Nothing is installed on
# this machine, and every server listens on 127.0.0.1 of that namespace.
# Needs root (mmdebstrap's root mode, ip netns, chroot).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
[ $# -eq 1 ] || { echo "usage: $0 <builddir>" >&2; exit 2; }
build="$(cd "$1" && pwd)"
suite="${QX_PACKAGE_TEST_SUITE:-bookworm}"
cache="${QX_PACKAGE_TEST_CACHE:-$build/package-test-cache}"
started=$SECONDS

die() { echo "package-test: FAILED: $*" >&2; exit 1; }
phase() { echo "package-test: $* ($((SECONDS - started)) s)"; }
[ "$(id -u)" -eq 0 ] || die "needs root (mmdebstrap --mode=root, ip netns, chroot)"
for tool in mmdebstrap lintian ip unshare chroot dpkg-deb openssl; do
  command -v "$tool" >/dev/null || die "$tool is missing (make deps)"
done

work="$(mktemp -d "${TMPDIR:-/tmp}/qxpkg-XXXXXX")"
ns="qxpkg-$$"
root_pid=""
root_in_memory=""
cleanup() {
  if [ -n "$root_pid" ]; then kill "$root_pid" 2>/dev/null || true; wait "$root_pid" 2>/dev/null || true; fi
  ip netns delete "$ns" 2>/dev/null || true
  if [ -n "$root_in_memory" ]; then umount "$work/root" 2>/dev/null || umount -l "$work/root" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# The Debian root, made while the package builds: both web servers, curl,
# and what the package depends on: DCMTK's programs and libraries, and the
# ACE library of this machine's libace-dev (the package's Depends are checked
# against the root once the package is built).
ace="$(dpkg-query -W -f='${Depends}' libace-dev 2>/dev/null | tr ',' '\n' | grep -o 'libace-[0-9][0-9.]*' | head -1)"
[ -n "$ace" ] || die "libace-dev is not installed (make deps)"
include="apache2,lighttpd,curl,dcmtk,libdcmtk17,$ace"
key="$(printf '%s %s' "$suite" "$include" | sha256sum | cut -c1-16)"
tarball="$cache/root-$suite-$key.tar"
root_pid=""
if [ ! -f "$tarball" ]; then
  phase "making the Debian root ($include) while the package builds"
  mkdir -p "$cache"
  rm -f "$cache"/root-*.tar "$cache"/root-*.tar.part
  mmdebstrap --mode=root --variant=apt --format=tar --dpkgopt=force-unsafe-io --include="$include" \
    "$suite" "$tarball.part" > "$work/mmdebstrap.log" 2>&1 &
  root_pid=$!
else
  phase "reusing the Debian root $tarball"
fi

phase "building the package"
deb="$(cd "$repo" && scripts/build-deb.sh 2> "$work/build.log" | tail -1)" || { tail -40 "$work/build.log" >&2; die "make deb"; }
deb="$repo/$deb"
phase "built $deb"

phase "lintian"
if ! lintian --fail-on error,warning --display-info "$deb" > "$work/lintian.log" 2>&1; then
  cat "$work/lintian.log" >&2
  die "lintian reports an error or a warning without its override"
fi
cat "$work/lintian.log"

# `cmake --install` of the package's own build tree writes what the package
# holds (debhelper adds only the documentation and the lintian overrides).
DESTDIR="$work/cmake-install" cmake --install "$repo/obj-$(dpkg-architecture -qDEB_HOST_MULTIARCH)" \
  > "$work/cmake-install.log" 2>&1 || { cat "$work/cmake-install.log" >&2; die "cmake --install"; }
(cd "$work/cmake-install" && find . -mindepth 1 | sort) > "$work/cmake-install.list"
dpkg-deb -c "$deb" | awk '{print $6}' | sed -e 's|/$||' | grep -v -e '^\.$' -e '^\./usr/share/doc' -e '^\./usr/share/man' \
  -e '^\./usr/share/lintian' | sort > "$work/package.list"
if ! diff "$work/cmake-install.list" "$work/package.list" > "$work/install-diff"; then
  cat "$work/install-diff" >&2
  die "cmake --install and the package disagree"
fi
phase "cmake --install writes what the package holds"

# The upgrade: the same package under a later version.
mkdir -p "$work/repack"
dpkg-deb -R "$deb" "$work/repack/qxportal"
sed -i -e 's/^Version: \(.*\)$/Version: \1+upgrade1/' "$work/repack/qxportal/DEBIAN/control"
dpkg-deb -Zgzip -z1 -b "$work/repack/qxportal" "$work/qxportal-upgrade.deb" >/dev/null

if [ -n "$root_pid" ]; then
  phase "waiting for the Debian root"
  wait "$root_pid" || { tail -40 "$work/mmdebstrap.log" >&2; die "mmdebstrap"; }
  root_pid=""
  mv "$tarball.part" "$tarball"
fi
# The root lives in memory when it can (unpacked and gone in moments).
root="$work/root"
mkdir -p "$root"
if mount -t tmpfs -o size=3g,mode=0755 qxpkg-root "$root" 2>/dev/null; then root_in_memory=1; fi
tar -C "$root" -xf "$tarball"
depends="$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed -e 's/|.*//' -e 's/(.*)//' -e 's/ //g' | grep -v '^$')"
for package in $depends; do
  [ -n "$(chroot "$root" dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep 'install ok installed')" ] ||
    die "the Debian root lacks $package, on which the package depends (tests/package/run.sh: include)"
done

phase "laying out the demo gateway"
QX_DEMO_RECEIVER_PREFIX="qxpkg$$r" "$repo/scripts/demo.sh" --prepare-only "$build" "$root/srv/demo" \
  > "$work/demo.log" 2>&1 || { cat "$work/demo.log" >&2; die "scripts/demo.sh --prepare-only"; }
mkdir -p "$root/qxtest"
cp "$deb" "$root/qxtest/qxportal.deb"
cp "$work/qxportal-upgrade.deb" "$root/qxtest/qxportal-upgrade.deb"
install -m 0755 "$here/inside.sh" "$root/qxtest/inside.sh"
# A certificate for the test's HTTPS site (the metrics' HTTP Basic users).
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 \
  -keyout "$root/qxtest/key.pem" -out "$root/qxtest/cert.pem" > "$work/openssl.log" 2>&1 ||
  { cat "$work/openssl.log" >&2; die "openssl req"; }

phase "installing and walking the flows inside the root"
ip netns add "$ns"
ip netns exec "$ns" ip link set lo up
# A documentation address beside 127.0.0.1 on the loopback interface: a
# client that binds to it is a client of another address to the servers
# (the metrics' list of scrapers).
ip netns exec "$ns" ip addr add 192.0.2.7/32 dev lo
status=0
# A mount and process namespace of its own: /proc and /dev of the root are
# gone with it.
ip netns exec "$ns" unshare --mount --pid --fork sh -c '
  root="$1"
  mount -t proc proc "$root/proc"
  [ -c "$root/dev/null" ] || mount --rbind /dev "$root/dev"
  exec chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 /qxtest/inside.sh
' sh "$root" || status=$?

phase "done in $((SECONDS - started)) s"
[ "$status" -eq 0 ] || die "steps inside the root failed (see above)"
echo "package-test: passed"
