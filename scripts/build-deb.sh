#!/usr/bin/env bash
# build-deb.sh: builds the Debian package from debian/ (make deb) and prints
# its path as the last line: dist/qxportal_<version>_amd64.deb.
#
# The package's own build tree (obj-<triplet>/) is kept between runs, so a
# second build compiles only what changed; debhelper's records of the last
# run are cleared so that every step runs again.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

dpkg-checkbuilddeps
# Built on every core unless the caller says otherwise.
case " ${DEB_BUILD_OPTIONS:-} " in
  *" parallel="*) ;;
  *) export DEB_BUILD_OPTIONS="${DEB_BUILD_OPTIONS:+$DEB_BUILD_OPTIONS }parallel=$(nproc)";;
esac
rm -rf debian/.debhelper debian/qxportal debian/debhelper-build-stamp debian/files
rm -f debian/*.debhelper.log debian/*.substvars debian/*.debhelper
version="$(dpkg-parsechangelog -S Version)"
arch="$(dpkg-architecture -qDEB_HOST_ARCH)"
deb="dist/qxportal_${version}_${arch}.deb"
rm -f "$deb"
# Everything debhelper says goes to standard error: the last line of
# standard output is the package's path alone.
debian/rules binary >&2
[ -f "$deb" ] || { echo "build-deb: $deb was not written" >&2; exit 1; }
echo "$deb"
